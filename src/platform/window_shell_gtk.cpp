#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/json_text.h"
#include "platform/bridge_protocol.h"
#include "platform/command_queue.h"
#include "platform/opener.h"
#include "platform/shell_policy.h"
#include "platform/window_shell.h"

namespace qz {
namespace {

constexpr const char* kScheme = "qz";
constexpr const char* kOrigin = "qz://localhost/";

// Runs `work` on the GTK main thread: at once when called there, otherwise
// from the main loop.
void post_to_main(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Hooks for the window tests, inert unless their variables are set:
// QZ_SHELL_TRACE names a file that receives a line per page load and per
// answered call, and QZ_SHELL_TEST_SCRIPT is run once in the page after its
// first load (to make the page call the bridge as a user would).
class Trace {
public:
    Trace() {
        if (const char* path = std::getenv("QZ_SHELL_TRACE"); path && *path) file_ = std::fopen(path, "a");
        if (const char* script = std::getenv("QZ_SHELL_TEST_SCRIPT"); file_ && script) script_ = script;
    }
    void line(const std::string& text) {
        if (!file_) return;
        std::fprintf(file_, "%s\n", text.c_str());
        std::fflush(file_);
    }
    // The test script, handed out once.
    std::string take_script() { return std::exchange(script_, std::string()); }

private:
    std::FILE* file_ = nullptr;
    std::string script_;
};

class Shell {
public:
    Shell(const AppConfiguration& config, ShellRegistration registration, GtkApplication* application)
        : config_(config), registration_(std::move(registration)), application_(application) {}

    // The application's activation: the first builds and shows the window,
    // each later one (a second launch) presents it.
    void activate();
    // What the run ends with: the failure to build the window, if any.
    Status outcome() const { return outcome_; }
    // As the title bar's close button does; ends the event loop when the
    // window is already gone.
    void close_window() {
        if (window_) gtk_window_close(GTK_WINDOW(window_));
        else g_application_quit(G_APPLICATION(application_));
    }

private:
    Status build(const WindowConfig& window);
    void start();

    // ---- permissions ----
    bool granted(const std::string& permission) const {
        for (const auto& capability : config_.capabilities) {
            bool window_matches = false;
            for (const auto& label : capability.windows) window_matches = window_matches || label == label_;
            if (!window_matches) continue;
            for (const auto& name : capability.permissions)
                if (name == permission) return true;
        }
        return false;
    }
    bool url_granted(const std::string& url) const {
        if (!registration_.opener || !granted("opener:default")) return false;
        for (const auto& capability : config_.capabilities) {
            bool window_matches = false;
            for (const auto& label : capability.windows) window_matches = window_matches || label == label_;
            if (!window_matches) continue;
            std::vector<std::string_view> patterns(capability.opener_url_patterns.begin(),
                                                   capability.opener_url_patterns.end());
            if (opener_url_allowed(patterns, url)) return true;
        }
        return false;
    }

    // ---- answers and events, main thread only ----
    void settle(std::uint64_t generation, std::uint64_t id, bool ok, const std::string& json,
                const std::string& what) {
        trace_.line("answer " + what + (ok ? " ok " : " err ") + json);
        if (generation != generation_) return;  // the page that asked has gone
        evaluate(settle_script(id, ok, json));
    }
    void evaluate(const std::string& script) {
        webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    void emit(const std::string& event, const std::string& payload) {
        auto it = listeners_.find(event);
        if (it == listeners_.end() || it->second.empty()) return;
        evaluate(emit_script(event, payload));
    }

    void on_message(const std::string& text);
    void open_folder_dialog(std::uint64_t id);
    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    gboolean script_dialog(WebKitScriptDialog* dialog);
    void serve(WebKitURISchemeRequest* request);

    const AppConfiguration& config_;
    ShellRegistration registration_;
    GtkApplication* application_;
    bool activated_ = false;
    Status outcome_ = ok_status();
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    AppHandle app_;
    std::unique_ptr<TaskRuntime> runtime_;
    std::unique_ptr<CommandQueue> commands_;
    std::map<std::string, std::set<std::uint64_t>> listeners_;
    std::uint64_t next_listener_ = 1;
    // Bumped at every page load, so answers meant for an earlier page never
    // settle a call of the new one that happens to have the same number.
    std::uint64_t generation_ = 0;
    Trace trace_;
};

void Shell::serve(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const AssetEntry* entry = config_.assets ? find_asset(*config_.assets, path ? path : "/") : nullptr;
    if (!entry) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto bytes = decompress_asset(*entry);
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", bytes.error().text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* owned = new std::string(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    const std::string mime(entry->mime_type);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // No Content-Security-Policy header: the program runs without a policy.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

void Shell::on_message(const std::string& text) {
    auto parsed = parse_bridge_message(text);
    if (!parsed) return;  // not a message of the bridge: nobody waits for an answer
    BridgeMessage message = std::move(*parsed);
    const std::uint64_t generation = generation_;
    const std::uint64_t id = message.id;
    auto reply = [this, generation, id](bool ok, const std::string& json, const std::string& what) {
        settle(generation, id, ok, json, what);
    };
    auto refuse = [&](const std::string& what, const std::string& reason) {
        reply(false, to_json_text(Json(reason)), what);
    };

    switch (message.kind) {
        case BridgeKind::Invoke: {
            // The program's commands carry no permission: every call is delivered.
            const std::string what = message.command;
            commands_->submit(message.command, std::move(message.args),
                              [this, generation, id, what](CommandAnswer answer) {
                                  post_to_main([this, generation, id, what, answer = std::move(answer)] {
                                      settle(generation, id, answer.ok, answer.json, what);
                                  });
                              });
            return;
        }
        case BridgeKind::Listen: {
            if (!granted("core:default")) return refuse("listen", "event listening is not allowed");
            const std::uint64_t listener = next_listener_++;
            listeners_[message.event].insert(listener);
            return reply(true, std::to_string(listener), "listen");
        }
        case BridgeKind::Unlisten: {
            if (auto it = listeners_.find(message.event); it != listeners_.end()) it->second.erase(message.listener);
            return reply(true, "null", "unlisten");
        }
        case BridgeKind::FolderDialog:
            if (!registration_.dialog || !granted("dialog:default"))
                return refuse("folder_dialog", "the folder dialog is not available");
            return open_folder_dialog(id);
        case BridgeKind::OpenUrl: {
            if (!url_granted(message.url))
                return refuse("open_url", "opening " + message.url + " is not allowed: only mailto:, tel:, http:// "
                                          "and https:// addresses can be opened");
            auto opened = system_opener().open_url(message.url);
            if (!opened) return refuse("open_url", opened.error().text);
            return reply(true, "null", "open_url");
        }
    }
}

void Shell::open_folder_dialog(std::uint64_t id) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    struct Pending {
        Shell* shell;
        std::uint64_t generation;
        std::uint64_t id;
    };
    auto* pending = new Pending{this, generation_, id};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            auto* call = static_cast<Pending*>(data);
            std::string answer = "null";  // cancelled
            if (response == GTK_RESPONSE_ACCEPT) {
                if (char* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
                    answer = to_json_text(Json(std::string(folder)));
                    g_free(folder);
                }
            }
            call->shell->settle(call->generation, call->id, true, answer, "folder_dialog");
            g_object_unref(native);
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

gboolean Shell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw_uri ? raw_uri : "";
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    LinkClick click;
    click.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    click.button = webkit_navigation_action_get_mouse_button(action);
    click.ctrl = modifiers & GDK_CONTROL_MASK;
    click.shift = modifiers & GDK_SHIFT_MASK;
    click.meta = modifiers & (GDK_META_MASK | GDK_SUPER_MASK);
    click.alt = modifiers & GDK_MOD1_MASK;

    if (url_granted(uri) && link_goes_to_system(click, uri)) {
        (void)system_opener().open_url(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The page never gets a second window, and never leaves the program's own
    // scheme: only our page may talk to the bridge.
    const bool own_page = uri.rfind(std::string(kScheme) + ":", 0) == 0 || uri == "about:blank" || uri == "about:srcdoc";
    if (click.new_window || !own_page) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
}

gboolean Shell::script_dialog(WebKitScriptDialog* dialog) {
    if (!registration_.dialog) return FALSE;
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), config_.product_name.c_str());
    // Answered when the user closes the box; the page's script waits meanwhile.
    webkit_script_dialog_ref(dialog);
    g_signal_connect_data(
        box, "response",
        G_CALLBACK(+[](GtkDialog* box_dialog, gint response, gpointer data) {
            auto* script = static_cast<WebKitScriptDialog*>(data);
            if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                webkit_script_dialog_confirm_set_confirmed(script, response == GTK_RESPONSE_OK);
            webkit_script_dialog_close(script);
            gtk_widget_destroy(GTK_WIDGET(box_dialog));
        }),
        dialog, [](gpointer data, GClosure*) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(data)); },
        GConnectFlags(0));
    gtk_widget_show_all(box);
    return TRUE;
}

Status Shell::build(const WindowConfig& window) {
    label_ = window.label;
    runtime_ = std::make_unique<TaskRuntime>();
    app_.emit = [this](std::string_view event, const std::string& payload) {
        post_to_main([this, event = std::string(event), payload] { emit(event, payload); });
    };
    commands_ = std::make_unique<CommandQueue>([this](CommandRequest request) {
        return registration_.dispatch && registration_.dispatch(std::move(request), app_, *runtime_);
    });

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        context, kScheme,
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<Shell*>(self)->serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // The page's module script and style sheet are loaded with crossorigin.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge(bridge_script());
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string handler(kBridgeHandlerName);
    g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         if (!jsc_value_is_string(value)) return;
                         char* text = jsc_value_to_string(value);
                         static_cast<Shell*>(self)->on_message(text);
                         g_free(text);
                     }),
                     this);
    if (!webkit_user_content_manager_register_script_message_handler(content, handler.c_str()))
        return runtime_error("the bridge message handler cannot be registered");

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) { return static_cast<Shell*>(self)->decide_policy(decision, type); }),
                     this);
    g_signal_connect(view_, "script-dialog",
                     G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
                         return static_cast<Shell*>(self)->script_dialog(dialog);
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         if (event == WEBKIT_LOAD_COMMITTED) {
                             ++shell->generation_;
                             shell->listeners_.clear();
                         }
                         if (event == WEBKIT_LOAD_FINISHED) {
                             const char* uri = webkit_web_view_get_uri(view);
                             shell->trace_.line(std::string("page-loaded ") + (uri ? uri : ""));
                             if (auto script = shell->trace_.take_script(); !script.empty()) shell->evaluate(script);
                         }
                     }),
                     this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_application(GTK_WINDOW(window_), application_);
    gtk_window_set_title(GTK_WINDOW(window_), window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), window.width, window.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), window.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), window.decorations);
    GdkGeometry geometry{};
    int hints = 0;
    if (window.min_width > 0 || window.min_height > 0) {
        geometry.min_width = window.min_width;
        geometry.min_height = window.min_height;
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (window.max_width || window.max_height) {
        geometry.max_width = window.max_width.value_or(G_MAXINT);
        geometry.max_height = window.max_height.value_or(G_MAXINT);
        hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GdkWindowHints(hints));
    if (window.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (config_.window_icon_rgba.size() ==
        static_cast<std::size_t>(config_.window_icon_size) * static_cast<std::size_t>(config_.window_icon_size) * 4) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(config_.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   config_.window_icon_size, config_.window_icon_size,
                                                   config_.window_icon_size * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         shell->window_ = nullptr;
                         g_application_quit(G_APPLICATION(shell->application_));
                     }),
                     this);

    webkit_web_view_load_uri(view_, (std::string(kOrigin) + window.url).c_str());
    return ok_status();
}

void Shell::start() {
    if (window_) {
        gtk_widget_show_all(window_);
        if (!gtk_window_is_active(GTK_WINDOW(window_))) gtk_window_present(GTK_WINDOW(window_));
    }
    if (registration_.setup) registration_.setup(app_);
}

void Shell::activate() {
    if (std::exchange(activated_, true)) {
        if (!window_) return;
        trace_.line("window-presented");
        gtk_window_present(GTK_WINDOW(window_));
        return;
    }
    // One window: its label is what the capability names.
    outcome_ = build(config_.windows.front());
    if (!outcome_) return g_application_quit(G_APPLICATION(application_));
    start();
}

}  // namespace

Status run_window_shell(const AppConfiguration& config, ShellRegistration registration) {
    if (!gtk_init_check(nullptr, nullptr)) return runtime_error("the display cannot be opened");
    if (config.windows.empty()) return runtime_error("the configuration names no window");
    // With a desktop session bus the application owns its identifier there,
    // and a later launch finds it and asks it to present its window (see
    // present_running_window); a launch that finds another copy already
    // registered hands over to it the same way and ends. Without a bus it
    // runs on its own just the same.
    GtkApplication* application = gtk_application_new(config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // Lives until the process ends: answers of commands still running when the
    // window closes may arrive later and must find it.
    auto* shell = new Shell(config, std::move(registration), application);
    g_signal_connect(application, "activate",
                     G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<Shell*>(self)->activate(); }), shell);
    // A request to end the program (logging out, Ctrl+C, a closed terminal)
    // closes the window, so the program ends as when the user closes it.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal,
            +[](gpointer self) -> gboolean {
                static_cast<Shell*>(self)->close_window();
                return G_SOURCE_CONTINUE;
            },
            shell);
    }
    g_application_run(G_APPLICATION(application), 0, nullptr);
    return shell->outcome();
}

namespace {

// The object path GApplication exports its interfaces at: the identifier
// with '.' as '/' and '-' as '_'.
std::string application_object_path(const std::string& application_id) {
    std::string path = "/" + application_id;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

// Whether process `pid` is alive and runs this same program file, so that
// it will register on the bus once its start-up reaches the window.
bool starting_copy_of_this_program(long pid) {
    struct stat self {}, other {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    return ::stat("/proc/self/exe", &self) == 0 && ::stat(exe.c_str(), &other) == 0 && self.st_dev == other.st_dev &&
           self.st_ino == other.st_ino;
}

// A copy that has just taken the data folder registers on the bus only when
// its window starts, a moment later: the second launch of a double click
// asks before that. It waits for that copy, at most this long, and only
// while the holder is alive and is this program (a harness never registers).
constexpr std::chrono::seconds kRegistrationWait{10};

}  // namespace

bool present_running_window(const std::string& application_id, long holder) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    auto ask_bus = [bus](const char* method, const char* name, const char* answer) {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, g_variant_new("(s)", name), G_VARIANT_TYPE(answer),
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    };
    // The unique name of the connection that owns the identifier, when the
    // holder is that connection's process. Only the copy that holds the data
    // folder may answer for it: a copy on another data folder (another
    // XDG_DATA_HOME in the same session) would show the wrong window. Asking
    // by the unique name keeps the check and the call on the same process.
    // `registered` tells whether anyone owns the identifier.
    auto holder_on_bus = [&](bool& registered) -> std::string {
        std::string found;
        registered = false;
        if (GVariant* owner = ask_bus("GetNameOwner", application_id.c_str(), "(s)")) {
            registered = true;
            const char* unique = nullptr;
            g_variant_get(owner, "(&s)", &unique);
            if (GVariant* pid = ask_bus("GetConnectionUnixProcessID", unique, "(u)")) {
                guint32 owner_pid = 0;
                g_variant_get(pid, "(u)", &owner_pid);
                if (static_cast<long>(owner_pid) == holder) found = unique;
                g_variant_unref(pid);
            }
            g_variant_unref(owner);
        }
        return found;
    };
    const auto deadline = std::chrono::steady_clock::now() + kRegistrationWait;
    bool registered = false;
    std::string unique = holder_on_bus(registered);
    // Another copy registered first: the holder will hand over to that one
    // and end, never to register itself.
    while (unique.empty() && !registered && std::chrono::steady_clock::now() < deadline &&
           starting_copy_of_this_program(holder)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        unique = holder_on_bus(registered);
    }
    bool presented = false;
    if (!unique.empty()) {
        // What GTK itself passes on, so that the window manager lets the
        // running window come to the front.
        GVariantBuilder platform_data;
        g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
        if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id)
            g_variant_builder_add(&platform_data, "{sv}", "desktop-startup-id", g_variant_new_string(id));
        if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token && *token)
            g_variant_builder_add(&platform_data, "{sv}", "activation-token", g_variant_new_string(token));
        GVariant* done = g_dbus_connection_call_sync(
            bus, unique.c_str(), application_object_path(application_id).c_str(), "org.freedesktop.Application",
            "Activate", g_variant_new("(a{sv})", &platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
            nullptr, nullptr);
        presented = done != nullptr;
        if (done) g_variant_unref(done);
    }
    g_object_unref(bus);
    return presented;
}

}  // namespace qz
