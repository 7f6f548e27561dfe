// The Debian package as a user receives it: made by CPack from this build
// (the CTest fixture "package.build"), unpacked without root rights with
// dpkg-deb -x into a fresh root, and started from there under Xvfb. The
// program must carry everything it loads: the ONNX Runtime it maps and the
// llama-server it starts come from the unpacked root, never from the
// checkout, whose paths the packaged files must not even name.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/library_state.h"
#include "support/process_support.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPackage = fs::path(QZ_PACKAGE_DIR) / "quillmere-lite_0.1.0_amd64.deb";
const std::string kAppId = "com.orvandale.quillmere-lite";
const fs::path kPrivateDir = "usr/lib/quillmere-lite";
const fs::path kDesktopEntry = fs::path("usr/share/applications") / (kAppId + ".desktop");
const fs::path kMetainfo = fs::path("usr/share/metainfo") / (kAppId + ".metainfo.xml");

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Ran {
    int status = -1;
    std::string output;  // standard output and error together
};

Ran run(const std::string& command) {
    Ran ran;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return ran;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) ran.output.append(buffer, n);
    const int status = pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// "Key=Value" lines of a desktop entry, or "Key: Value" lines of a control file.
std::map<std::string, std::string> fields(const std::string& text, const std::string& separator) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(separator);
        if (at != std::string::npos && !line.starts_with(" ")) out[line.substr(0, at)] = line.substr(at + separator.size());
    }
    return out;
}

// The package names in a Depends field, without their version constraints.
std::set<std::string> dependency_names(const std::string& depends) {
    std::set<std::string> names;
    std::istringstream items(depends);
    for (std::string item; std::getline(items, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        names.insert(item.substr(0, item.find_first_of(" (")));
    }
    return names;
}

// Width and height from a PNG file's header.
std::pair<int, int> png_size(const fs::path& file) {
    const std::string bytes = test::read_file(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        int v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"dpkg-deb", "readelf", "desktop-file-validate", "appstreamcli"})
            if (!test::on_path(tool)) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(fs::is_regular_file(kPackage)) << kPackage << " was not made";
        const Ran unpacked = run("dpkg-deb -x " + quoted(kPackage) + " " + quoted(root_.path()));
        ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    }

    fs::path root() const { return fs::canonical(root_.path()); }

    test::TempDir root_;
};

TEST_F(PackageTest, HoldsTheProgramWhatItLoadsAndItsDesktopFilesOnly) {
    const Ran control = run("dpkg-deb -f " + quoted(kPackage));
    ASSERT_EQ(control.status, 0) << control.output;
    auto info = fields(control.output, ": ");
    EXPECT_EQ(info["Package"], "quillmere-lite");
    EXPECT_EQ(info["Version"], "0.1.0");
    EXPECT_EQ(info["Architecture"], "amd64");
    EXPECT_EQ(info["Maintainer"], "Ulvaresk");
    EXPECT_EQ(info["Section"], "utils");
    EXPECT_EQ(info.count("Homepage"), 0u);
    // No maintainer scripts: dpkg's triggers refresh the menu and the icon
    // cache, and removal then takes away exactly what was unpacked.
    const test::TempDir control_dir;
    ASSERT_EQ(run("dpkg-deb -e " + quoted(kPackage) + " " + quoted(control_dir / "DEBIAN")).status, 0);
    std::set<std::string> control_files;
    for (const auto& file : fs::directory_iterator(control_dir / "DEBIAN"))
        control_files.insert(file.path().filename().string());
    EXPECT_EQ(control_files, (std::set<std::string>{"control", "md5sums"}));
    // Named by hand (the OCR languages, the certificates for the downloads),
    // and computed from the window (WebKitGTK) and from llama-server (OpenMP).
    const auto depends = dependency_names(info["Depends"]);
    for (const char* name :
         {"tesseract-ocr-ita", "tesseract-ocr-eng", "ca-certificates", "libwebkit2gtk-4.1-0", "libgomp1", "libc6"})
        EXPECT_EQ(depends.count(name), 1u) << name << " missing from " << info["Depends"];

    struct Entry {
        fs::path path;
        bool elf;
        int icon_size;  // square PNG of this size; 0 when not an icon
    };
    const std::vector<Entry> expected = {
            {kPrivateDir / "quillmere-zaro", true, 0},
            {kPrivateDir / "quillmere-zaro-pdf-text", true, 0},
            {kPrivateDir / "lib/libonnxruntime.so.1", true, 0},
            {kPrivateDir / "bin/llama-runtime/llama-server", true, 0},
            {kDesktopEntry, false, 0},
            {kMetainfo, false, 0},
            {fs::path("usr/share/icons/hicolor/32x32/apps") / (kAppId + ".png"), false, 32},
            {fs::path("usr/share/icons/hicolor/128x128/apps") / (kAppId + ".png"), false, 128},
            {fs::path("usr/share/icons/hicolor/128x128@2/apps") / (kAppId + ".png"), false, 256},
            {"usr/share/man/man1/quillmere-zaro.1.gz", false, 0},
            {"usr/share/doc/quillmere-lite/copyright", false, 0},
            {"usr/share/doc/quillmere-lite/THIRD_PARTY_NOTICES.md", false, 0},
    };
    // The launcher on the path is a relative link, so the tree works wherever it lies.
    EXPECT_EQ(fs::read_symlink(root() / "usr/bin/quillmere-zaro"), "../lib/quillmere-lite/quillmere-zaro");

    // Nothing else: no test, benchmark or tool, no folder of the build.
    std::set<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root()))
        if (!entry.is_directory() || entry.is_symlink()) found.insert(entry.path().lexically_relative(root()));
    std::set<fs::path> wanted{"usr/bin/quillmere-zaro"};
    for (const auto& e : expected) wanted.insert(e.path);
    EXPECT_EQ(found, wanted);

    const fs::path cache = fs::path(std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME")
                                                                   : std::string(std::getenv("HOME")) + "/.cache") /
                           "quillmere-zaro";
    const std::vector<std::string> machine_paths = {QZ_SOURCE_DIR, QZ_BUILD_DIR, cache.string()};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const fs::path file = root() / e.path;
        ASSERT_TRUE(fs::is_regular_file(file));
        const bool executable = (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
        EXPECT_EQ(executable, e.elf && e.path.filename() != "libonnxruntime.so.1");
        const std::string bytes = test::read_file(file);
        for (const auto& path : machine_paths) EXPECT_EQ(bytes.find(path), std::string::npos) << "names " << path;
        if (e.elf) {
            const Ran sections = run("readelf -S -W " + quoted(file));
            EXPECT_EQ(sections.output.find(".symtab"), std::string::npos) << "not stripped";
            EXPECT_EQ(sections.output.find(".debug_"), std::string::npos) << "carries debug information";
        }
        if (e.icon_size) {
            EXPECT_EQ(png_size(file), std::make_pair(e.icon_size, e.icon_size));
        }
    }

    // The desktop entry and the metainfo pass their validators and point at
    // what the package holds: the launcher on the path, the icon, the entry.
    const Ran desktop = run("desktop-file-validate " + quoted(root() / kDesktopEntry));
    EXPECT_EQ(desktop.status, 0) << desktop.output;
    EXPECT_EQ(desktop.output, "");
    auto entry = fields(test::read_file(root() / kDesktopEntry), "=");
    EXPECT_EQ(entry["Name"], "Quillmere Zaro");
    EXPECT_FALSE(entry["Comment"].empty());
    EXPECT_FALSE(entry["Comment[it]"].empty());
    EXPECT_FALSE(entry["Categories"].empty());
    EXPECT_TRUE(fs::exists(root() / "usr/bin" / entry["Exec"])) << entry["Exec"];
    EXPECT_EQ(entry["Icon"], kAppId);
    EXPECT_FALSE(entry["StartupWMClass"].empty());

    const Ran metainfo = run("appstreamcli validate --no-net " + quoted(root() / kMetainfo));
    EXPECT_EQ(metainfo.status, 0) << metainfo.output;
    const std::string xml = test::read_file(root() / kMetainfo);
    EXPECT_NE(xml.find("<id>" + kAppId + "</id>"), std::string::npos);
    EXPECT_NE(xml.find("<launchable type=\"desktop-id\">" + kDesktopEntry.filename().string() + "</launchable>"),
              std::string::npos);
}

// The unpacked program, started by its launcher with a library chosen and
// indexed before, syncs the folder at start-up with the ONNX Runtime it
// carries, and once the job is done the page warms up the summary engine
// with the llama-server it carries.
TEST_F(PackageTest, UnpackedProgramIndexesWithItsOwnRuntimeAndStartsItsOwnServer) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the window cannot start under the address sanitizer (Mesa driconf regexec deadlock)";
#endif
    for (const char* tool : {"Xvfb", "xprop"})
        if (!test::on_path(tool)) GTEST_SKIP() << tool << " is not installed";

    test::TempDir home;
    const fs::path data = home / "share/orvandale/Quillmere Zaro/data";
    const fs::path model_dir =
            data / "models/orvandale/02-embedding-model-qdrant-paraphrase-multilingual-minilm-l12-v2-onnx-q";
    fs::create_directories(model_dir);
    for (const auto& file : fs::directory_iterator(fs::path(QZ_FIXTURES_DIR) / "embedding-model"))
        fs::copy_file(file.path(), model_dir / file.path().filename());
    fs::create_directories(data / "models/summary");
    fs::copy_file(QZ_TINY_LLAMA_MODEL, data / "models/summary/qwen2.5-1.5b-instruct-q4_k_m.gguf");

    const fs::path folder = home / "Documenti";
    const std::map<std::string, std::string> documents = {
            {"contratto.txt", "Contratto di locazione dell'appartamento in via Roma, canone mensile e deposito."},
            {"note.md", "# Riunione\n\nVerbale della riunione di condominio sulle spese di riscaldamento."},
            {"fatture.csv", "numero,cliente,importo\n1,Rossi,120\n2,Bianchi,340\n"},
    };
    for (const auto& [name, text] : documents) test::write_file(folder / name, text);
    {
        auto db = open_database(data / "quillmere-lite.sqlite");
        ASSERT_TRUE(db.ok()) << db.error().text;
        ASSERT_TRUE(set_setting(*db, kSelectedDirectoryKey, folder.string()).ok());
        ASSERT_TRUE(set_setting(*db, kLastIndexedAtKey, "2026-01-05T09:30:00Z").ok());
    }

    test::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const fs::path trace = home / "trace.txt";
    test::OrphanAdopter adopter;
    // The checkout's programs are not on the search path either.
    test::Child app({(root() / "usr/bin/quillmere-zaro").string()},
                    {{"PATH", "/usr/bin:/bin"},
                     {"DISPLAY", display.name()},
                     {"WAYLAND_DISPLAY", ""},
                     {"DBUS_SESSION_BUS_ADDRESS", test::no_session_bus(home.path())},
                     {"HOME", home.path().string()},
                     {"XDG_DATA_HOME", (home / "share").string()},
                     {"XDG_CONFIG_HOME", (home / "config").string()},
                     {"XDG_CACHE_HOME", (home / "cache").string()},
                     {"QZ_SHELL_TRACE", trace.string()}},
                    home / "output.txt");
    auto report = [&] {
        return test::read_file(home / "output.txt") + (fs::exists(trace) ? test::read_file(trace) : "");
    };

    auto count = [&](const char* sql) -> std::int64_t {
        auto db = open_database(data / "quillmere-lite.sqlite");
        if (!db.ok()) return -1;
        auto n = query_int64(*db, sql);
        return n.ok() ? *n : -1;
    };
    const auto documents_count = static_cast<std::int64_t>(documents.size());
    ASSERT_TRUE(test::eventually([&] {
        return count("SELECT COUNT(*) FROM documents WHERE status = 'indexed'") == documents_count;
    })) << report();
    EXPECT_GT(count("SELECT COUNT(*) FROM chunks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE embedding IS NULL OR embedding_dim <> 384"), 0);

    // The one ONNX Runtime in the program's memory is the package's.
    std::set<fs::path> runtimes;
    std::istringstream maps(test::read_file("/proc/" + std::to_string(app.pid()) + "/maps"));
    for (std::string line; std::getline(maps, line);)
        if (const auto at = line.find('/'); at != std::string::npos && line.find("libonnxruntime") != std::string::npos)
            runtimes.insert(line.substr(at));
    EXPECT_EQ(runtimes, std::set<fs::path>{root() / kPrivateDir / "lib/libonnxruntime.so.1"});

    // So is the summary server it starts.
    std::vector<pid_t> servers;
    ASSERT_TRUE(test::eventually([&] { return !(servers = test::children_named(app.pid(), "llama-server")).empty(); }))
            << report();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(servers[0]) + "/exe"),
              root() / kPrivateDir / "bin/llama-runtime/llama-server");
    EXPECT_TRUE(test::eventually([&] { return report().find("\"server_ready\":true") != std::string::npos; }))
            << report();

    // The desktop entry names the window's class, so the menu's launch and
    // the running window are one application to the desktop.
    const std::string wm_class = test::capture(display.name(), "xprop -name 'Quillmere Zaro' WM_CLASS");
    const std::string startup_class = fields(test::read_file(root() / kDesktopEntry), "=")["StartupWMClass"];
    EXPECT_NE(wm_class.find(", \"" + startup_class + "\"\n"), std::string::npos) << wm_class;
}

}  // namespace
}  // namespace qz
