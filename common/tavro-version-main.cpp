/* Prints the client's version text. */
#include <stdio.h>

#include "tavro-platform.h"

int main()
{
    printf("tavro %s\n", tavro_platform_version());
    return 0;
}
