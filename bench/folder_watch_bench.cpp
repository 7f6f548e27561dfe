// How long "set_directory" keeps the command thread busy when the chosen
// folder holds a large tree of folders, each of which the watcher must watch.
// Arguments: number of folders (a tree 20 wide per level).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/app_data.h"
#include "app/startup.h"
#include "indexing/index_jobs.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// `count` folders, 20 per parent, breadth first, with one small file in each.
void make_tree(const fs::path& root, int count) {
    std::vector<fs::path> parents{root};
    int made = 0;
    for (std::size_t next = 0; made < count; ++next) {
        for (int i = 0; i < 20 && made < count; ++i, ++made) {
            fs::path folder = parents[next] / ("d" + std::to_string(i));
            fs::create_directory(folder);
            test::write_file(folder / "note.txt", "x");
            parents.push_back(std::move(folder));
        }
    }
}

void BM_SetDirectoryOnATreeOfFolders(benchmark::State& state) {
    test::TempDir dir;
    auto data = build_app_data(dir / "data");
    if (!data) throw std::runtime_error(data.error().text);
    const fs::path library = dir / "library";
    fs::create_directory(library);
    make_tree(library, static_cast<int>(state.range(0)));

    for (auto _ : state) {
        auto answered = set_directory(library.string(), indexing_context(*data));
        if (!answered) state.SkipWithError(answered.error().text.c_str());
    }
    // The watcher goes with the shared state; stop it before the tree goes.
    data->watcher->lock()->active.reset();
}
BENCHMARK(BM_SetDirectoryOnATreeOfFolders)->Arg(100)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qz
