#include <stdio.h>

int main()
{
    printf("tavro 2.5.0.2046\n");
    return 0;
}
