/*
 * Runs a callable on a pthread with a requested stack size and joins it, turning pthread error
 * codes into a Status.
 */
#include "platform/stack_thread.h"

#include <pthread.h>

#include <cstring>

namespace qz {

Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attributes;
    if (int rc = pthread_attr_init(&attributes); rc != 0) return runtime_error_from_errno(rc);
    if (int rc = pthread_attr_setstacksize(&attributes, stack_bytes); rc != 0) {
        pthread_attr_destroy(&attributes);
        return runtime_error_from_errno(rc);
    }
    pthread_t thread;
    // The thread receives the address of body, which stays valid because the join below waits for
    // the thread before this frame ends.
    const int rc = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            (*static_cast<std::function<void()>*>(data))();
            return nullptr;
        },
        &body);
    pthread_attr_destroy(&attributes);
    if (rc != 0) return runtime_error_from_errno(rc);
    pthread_join(thread, nullptr);
    return ok_status();
}

}  // namespace qz
