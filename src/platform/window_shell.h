// The desktop window: one window hosting the page from the asset table, the
// bridge through which the page calls commands and receives events, and the
// shell services the page may use (folder dialog, native message boxes,
// opening addresses).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/result.h"
#include "platform/asset_table.h"
#include "platform/command_request.h"
#include "platform/task_runtime.h"

namespace qz {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // page path inside the asset table
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::optional<int> max_width;
    std::optional<int> max_height;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool center = false;
    bool drag_drop_enabled = true;
    bool use_https_scheme = false;
};

struct PackageInfo {
    std::string product_name;
    std::string version;
    std::string author;
    std::string description;
    std::string package_name;
};

// What the page of a window may do beyond the program's own commands.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;      // window labels, matched exactly
    std::vector<std::string> permissions;  // permission sets granted
    std::vector<std::string> opener_url_patterns;
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string dev_url;
    std::string frontend_dist;
    std::optional<std::string> content_security_policy;  // none: no policy header
    std::vector<std::string> bundle_icons;
    PackageInfo package;
    std::span<const unsigned char> window_icon_rgba;  // 32 x 32, rows top to bottom
    int window_icon_size = 32;
    std::vector<Capability> capabilities;
    const AssetTable* assets = nullptr;
};

// What start-up registers with the shell before running it. The shared state
// is held by the closures.
struct ShellRegistration {
    bool dialog = false;  // folder dialog; alert and confirm as native message boxes
    bool opener = false;  // openUrl; qualifying link clicks go to the system
    // Run once on the event loop thread when the window has been built.
    std::function<void(const AppHandle&)> setup;
    // Called on the command thread for each call in arrival order; returns false
    // when the name is not a command (the shell then answers by itself).
    std::function<bool(CommandRequest, const AppHandle&, TaskRuntime&)> dispatch;
};

// Opens the display and the window and runs the event loop until the window
// closes. Fails (Runtime with the reason) when the display cannot be opened
// or the configuration names no window to build. Where a desktop session bus
// exists the program registers there under `config.identifier`; should
// another copy already be registered, that copy is asked to present its
// window and this run returns at once, successfully, without a window.
Status run_window_shell(const AppConfiguration& config, ShellRegistration registration);

// Asks the copy of the program that holds the data folder, process `holder`,
// to present its window, through the desktop session bus where it registered
// under `application_id`. True once it has done so; false without a session
// bus, without a registered copy, or when the registered copy is another
// process (one on another data folder). A holder that runs this same
// program but has not registered yet (it took the folder a moment ago) is
// waited for, up to 10 s and while it lives. Needs no display.
bool present_running_window(const std::string& application_id, long holder);

}  // namespace qz
