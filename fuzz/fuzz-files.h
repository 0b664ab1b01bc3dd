/* Folder helpers of the fuzz targets that check what a run left on disk. */
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace tavro::fuzz {

/* Removes a file or a folder with everything in it; links are removed, not
 * followed. */
inline void remove_tree(const std::string &path)
{
    nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

/* Entries of a folder, "." and ".." not counted. */
inline size_t count_entries(const std::string &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                n++;
        closedir(d);
    }
    return n;
}

} // namespace tavro::fuzz
