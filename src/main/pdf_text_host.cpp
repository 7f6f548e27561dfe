// The PDF text host: reads the embedded text of the PDFs the program that
// started it hands it over its standard input, one after another, and
// answers each there (see platform/pdf_text_extractor.h). It runs in a
// process of its own so that the program can end a reading that takes too
// long, and outlives no file that crashes poppler. Argument: the program's
// process id.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "platform/pdf_text_extractor.h"

int main(int argc, char** argv) {
    const char* end = argc == 2 ? argv[1] + std::strlen(argv[1]) : nullptr;
    pid_t parent = 0;
    if (!end || std::from_chars(argv[1], end, parent).ptr != end) return 2;
    // Started without a copy of the program (see ChildProcess::spawn_lean),
    // the host binds its life to the program itself; should the program have
    // ended already, it is no longer the parent.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return 2;
    return qz::serve_pdf_text_requests(STDIN_FILENO);
}
