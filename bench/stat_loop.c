/* The least a quick check can do: stat() every path of a list (one per line). The reference
 * that the launcher's quick path is measured against. Exit status 1 when a path is missing. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: vesk_stat_loop PATH_LIST\n", stderr);
        return 2;
    }
    FILE* list = fopen(argv[1], "r");
    if (!list) {
        perror(argv[1]);
        return 2;
    }
    char line[4096];
    long missing = 0;
    while (fgets(line, sizeof line, list)) {
        line[strcspn(line, "\n")] = '\0';
        struct stat st;
        if (stat(line, &st) != 0) ++missing;
    }
    fclose(list);
    return missing == 0 ? 0 : 1;
}
