// How the program's own process begins and ends around its threads.
//
// Index jobs, the folder watcher and task work run on threads that are never
// joined, and the libraries they use (libcurl with OpenSSL, ONNX Runtime,
// Tesseract, poppler) tear their globals down at exit. An ordinary exit would
// run that teardown under a live thread, and a library set up lazily on a
// worker thread would race with it. So a program sets the libraries up first
// thing on its main thread, and ends with end_process.
#pragma once

#include <functional>

namespace qz {

// Global set-up of the libraries that must not be set up lazily on a worker
// thread. Call on the main thread before any other thread starts.
void initialize_process_libraries();

// Runs `handler`, on a thread of its own, when SIGTERM, SIGINT or SIGHUP
// arrives; later signals are ignored. For programs without an event loop of
// their own (the window's loop has its own signal source). Call once, after
// everything the handler uses is built; before that the signals keep their
// default action. System calls interrupted by the signals are restarted.
void on_end_signal(std::function<void(int signal)> handler);

// Flushes standard output and error and ends the process with `status` at
// once, without exit-time destructors or atexit handlers. The first caller
// ends the process; a concurrent later caller waits for that.
[[noreturn]] void end_process(int status);

}  // namespace qz
