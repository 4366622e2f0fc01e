// Rebuilds the index of recordings cut short, with the recorder's own
// rebuild, for the seed corpus (make_seeds.sh): seed_rebuild FILE...
#include "board.h"
#include "container/aviio.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    int bad = 0;
    for (int i = 1; i < argc; ++i) {
        char full[PATH_MAX];
        if (!realpath(argv[i], full)) {
            perror(argv[i]);
            bad = 1;
            continue;
        }
        // The simulated board reaches files under its root only.
        std::string path = full;
        size_t slash = path.rfind('/');
        board_set_root(path.substr(0, slash));
        avi_handle* h = AVI_open_for_reading(path.substr(slash).c_str(), 1, 1);
        if (!h || AVI_release_file(h) != 0) {
            fprintf(stderr, "%s: %s\n", argv[i], AVI_error_text());
            bad = 1;
        }
    }
    return bad;
}
