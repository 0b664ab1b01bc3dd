/* The shim as a program for the benchmark: serves one folder as share
 * "share" on 127.0.0.1 and prints the port; ends when stdin closes.
 *   tavro_smb_shim <folder> [piece size] */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "smb-shim.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <folder> [piece size]\n", argv[0]);
        return 2;
    }
    tavro::smb::TreeInfo tree;
    tree.id = 1;
    tree.name = "share";
    tree.base_path = argv[1];
    size_t piece = argc > 2 ? strtoul(argv[2], nullptr, 10) : 30000;
    tavro::smb::test::SmbShim shim({tree}, 0, piece ? piece : 30000);
    printf("%u\n", shim.port());
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
