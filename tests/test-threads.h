/* The number of threads of this process, for tests that check that what
 * they started has been joined. */
#pragma once

#include <dirent.h>

namespace tavro::test {

inline int thread_count()
{
    int n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(dir))
            n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

} // namespace tavro::test
