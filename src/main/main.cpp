// The program's entry: start-up in a fixed order, then the window until it
// closes (or SIGTERM, SIGINT or SIGHUP closes it). Every start-up failure is
// fatal: its report goes to standard error and the process ends with status
// 101 before any window opens. The one exception is a second launch on a
// desktop: when the copy that holds the data folder runs on the session bus,
// that copy presents its window and this one ends with status 0.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/app_configuration.h"
#include "app/command_dispatcher.h"
#include "app/setup_app.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "main/embedded_assets.h"
#include "platform/process_lifetime.h"
#include "platform/stack_thread.h"
#include "platform/window_shell.h"

namespace qz {
namespace {

constexpr int kFatalStatus = 101;
constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& report) {
    std::fprintf(stderr, "%s\n", report.c_str());
    end_process(kFatalStatus);
}

}  // namespace

int app_main() {
    initialize_process_libraries();
    // 1-6: folders, database, shared state.
    auto started = start_up();
    if (auto* failure = std::get_if<StartupFailure>(&started)) {
        if (failure->in_use && failure->in_use->holder &&
            present_running_window(std::string(kApplicationIdentifier), *failure->in_use->holder))
            end_process(0);
        fatal(startup_failure_report(*failure));
    }
    // Owned by the shell's registration for the rest of the process.
    auto data = std::make_shared<AppData>(std::move(std::get<AppData>(started)));

    // 7: registration, in order: dialog, opener, shared state, setup hook, dispatcher.
    ShellRegistration registration;
    registration.dialog = true;
    registration.opener = true;
    registration.setup = [data](const AppHandle& app) { setup_app(*data, app); };
    registration.dispatch = [data](CommandRequest request, const AppHandle& app, TaskRuntime& runtime) {
        return dispatch_command(std::move(request), *data, app, runtime);
    };

    // 8: the configuration, built on a thread with an 8 MiB stack.
    std::optional<AppConfiguration> config;
    bool config_failed = false;
    auto thread = run_on_thread_with_stack(kConfigurationStack, [&] {
        try {
            config = build_app_configuration(embedded_asset_table());
            config->window_icon_rgba = embedded_window_icon();
        } catch (const std::exception&) {
            config_failed = true;
        }
    });
    if (!thread) fatal("unable to create thread with 8MiB stack: " + debug_form(thread.error()));
    if (config_failed || !config) fatal("the generated application configuration failed during its creation");

    // 9: the window until it closes.
    auto run = run_window_shell(*config, std::move(registration));
    if (!run) fatal("error while running Quillmere Zaro: " + debug_form(run.error()));
    // The summary server must not outlive the window. The rest of the shared
    // state is left alone because index jobs and task work still run on
    // threads that are never joined; the process ends without tearing it, or
    // the libraries' globals, down under them.
    shut_down(*data);
    end_process(0);
}

}  // namespace qz

int main() { return qz::app_main(); }
