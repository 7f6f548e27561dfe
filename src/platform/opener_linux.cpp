/*
 * GioOpener implements Opener with GIO. Each path is made absolute and turned into a file address
 * by g_filename_to_uri. That address is then given either to g_app_info_launch_default_for_uri or,
 * to reveal files, to the FileManager1 ShowItems call on the session bus. GErrors, strings and
 * objects taken from GLib are held by unique_ptrs with matching deleters, so they are freed
 * however a function returns. system_opener() returns one function-local static instance shared by
 * every caller.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include <memory>
#include <system_error>

#include "platform/shell_policy.h"

namespace qz {
namespace {

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// One deleter per GObject type; it drops the reference the creating call returned.
template <class T>
struct ObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};

Status launch_default_for_uri(const char* uri) {
    GError* raw = nullptr;
    // When GIO sets no GError, a fixed text is used, so the Status still carries display text.
    if (g_app_info_launch_default_for_uri(uri, nullptr, &raw)) return ok_status();
    ErrorPtr error(raw);
    return runtime_error(error ? error->message : "no application could be started");
}

Result<std::string> file_uri(const std::filesystem::path& path) {
    GError* raw = nullptr;
    // g_filename_to_uri accepts only absolute paths, which is why callers pass the result of
    // absolute_path(). The string and the error are both wrapped before either is tested.
    GString_ uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
    ErrorPtr error(raw);
    if (!uri) return runtime_error(error ? error->message : "the path cannot be written as a file address");
    return std::string(uri.get());
}

Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
    std::error_code error;
    // Prefixes the current directory without touching the file: a.txt in /work becomes
    // /work/a.txt.
    auto absolute = std::filesystem::absolute(path, error);
    if (error) return runtime_error_from_io(error);
    return absolute;
}

// org.freedesktop.FileManager1.ShowItems on the session bus. Fails when there
// is no session bus or no file manager owns (or can be started for) the name.
Status show_items(const std::vector<std::string>& uris) {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref<GDBusConnection>> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) {
        ErrorPtr error(raw);
        return runtime_error(error ? error->message : "no session bus");
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& uri : uris) g_variant_builder_add(&items, "s", uri.c_str());
    // Waits up to 10000 ms. The empty second argument is ShowItems' startup id.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw);
    if (!reply) {
        ErrorPtr error(raw);
        return runtime_error(error ? error->message : "the file manager did not answer");
    }
    g_variant_unref(reply);
    return ok_status();
}

class GioOpener final : public Opener {
public:
    Status open_path(const std::filesystem::path& path) const override {
        std::error_code error;
        (void)std::filesystem::status(path, error);
        if (error) return runtime_error_from_io(error);
        auto absolute = absolute_path(path);
        if (!absolute) return std::move(absolute).error();
        auto uri = file_uri(*absolute);
        if (!uri) return std::move(uri).error();
        return launch_default_for_uri(uri->c_str());
    }

    Status reveal_paths(const std::vector<std::filesystem::path>& paths) const override {
        // An empty list succeeds without touching the bus.
        if (paths.empty()) return ok_status();
        std::vector<std::string> uris;
        for (const auto& path : paths) {
            auto absolute = absolute_path(path);
            if (!absolute) return std::move(absolute).error();
            auto uri = file_uri(*absolute);
            if (!uri) return std::move(uri).error();
            uris.push_back(std::move(*uri));
        }
        // The error from show_items is dropped. The caller sees only the fallback's status.
        if (show_items(uris)) return ok_status();
        // No file manager speaks FileManager1: show the first file's folder at
        // least, without the selection.
        auto folder = absolute_path(paths.front());
        if (!folder) return std::move(folder).error();
        // For /a/b/c.txt this opens /a/b with the default handler for folders.
        auto folder_uri = file_uri(folder->parent_path());
        if (!folder_uri) return std::move(folder_uri).error();
        return launch_default_for_uri(folder_uri->c_str());
    }

    Status open_url(const std::string& url) const override {
        if (!opener_url_allowed(url)) return runtime_error("the address " + url + " is not allowed to be opened");
        return launch_default_for_uri(url.c_str());
    }
};

}  // namespace

const Opener& system_opener() {
    // Built on first call, with initialisation the language makes thread-safe, and kept for the
    // program's life.
    static const GioOpener opener;
    return opener;
}

}  // namespace qz
