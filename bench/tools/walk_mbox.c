/* The bare walk of an archive: every message's every entity, header record
 * and body line pulled through the library, nothing printed.  The floor
 * under any program that reads a whole archive (mimejson's figures are
 * read against it).
 *
 *   walk_mbox FILE     read through a descriptor
 *   walk_mbox -m FILE  read from memory (the file mapped)
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mox.h"

int main(int argc, char **argv)
{
    int in_memory = argc == 3 && strcmp(argv[1], "-m") == 0;
    if (argc != 2 + in_memory) {
        fprintf(stderr, "usage: walk_mbox [-m] FILE\n");
        return 2;
    }
    const char *path = argv[1 + in_memory];
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    mox_mbox *mbox = NULL;
    void *mapped = MAP_FAILED;
    struct stat st;
    if (in_memory) {
        if (fstat(fd, &st) != 0 || st.st_size == 0) {
            fprintf(stderr, "%s: empty or unreadable\n", path);
            return 1;
        }
        mapped = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            perror(path);
            return 1;
        }
        mbox = mox_mbox_open_memory((const char *)mapped, (uint64_t)st.st_size, MOX_MBOX_UNQUOTE);
    } else {
        mbox = mox_mbox_open_fd(fd, MOX_MBOX_UNQUOTE);
    }
    mox_walk *walk = NULL;
    unsigned long messages = 0, entities = 0, headers = 0, lines = 0;
    mox_parser *parser;
    while (mbox != NULL && (parser = mox_mbox_next(mbox)) != NULL) {
        if (walk == NULL)
            walk = mox_walk_new(parser);
        else
            mox_walk_restart(walk);
        ++messages;
        while (mox_walk_next(walk) != NULL) {
            ++entities;
            while (mox_walk_next_header(walk) != NULL)
                ++headers;
            while (mox_walk_next_line(walk, NULL, NULL) != NULL)
                ++lines;
        }
    }
    int failed = mbox == NULL || mox_mbox_failed(mbox);
    fprintf(stderr,
            "%lu messages, %lu entities, %lu headers, %lu body lines\n",
            messages,
            entities,
            headers,
            lines);
    mox_walk_free(walk);
    mox_mbox_free(mbox);
    if (mapped != MAP_FAILED)
        munmap(mapped, (size_t)st.st_size);
    close(fd);
    return failed;
}
