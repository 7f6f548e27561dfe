// The PDF text host: reads the embedded text of the PDFs the program that
// started it hands it over its standard input, one after another, and
// answers each there (see platform/pdf_text_extractor.h). It runs in a
// process of its own so that the program can end a reading that takes too
// long, and outlives no file that crashes poppler. No arguments.
#include <unistd.h>

#include "platform/pdf_text_extractor.h"

int main(int argc, char**) {
    if (argc != 1) return 2;
    // Started without a copy of the program (see ChildProcess::spawn_lean),
    // the host binds its life to the program's itself.
    if (!qz::end_with_the_program(STDIN_FILENO)) return 2;
    return qz::serve_pdf_text_requests(STDIN_FILENO);
}
