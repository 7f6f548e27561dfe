// Where the benchmarks find the real-size random-weight embedding model
// (written by tools/make_real_size_model.py; too large to keep in the
// repository). Benchmarks that need it report a skip when it is absent.
#pragma once

#include <filesystem>
#include <optional>

#include "cache_folder.h"

namespace qz::bench {

// $QZ_REAL_MODEL_DIR when set, else $XDG_CACHE_HOME (or ~/.cache)
// /quillmere-zaro/real-size-model; the folder counts only when it holds
// model_optimized.onnx and tokenizer.json.
inline std::optional<std::filesystem::path> real_size_model_dir() {
    const auto dir = cache_folder("QZ_REAL_MODEL_DIR", "real-size-model");
    if (!dir) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_regular_file(*dir / "model_optimized.onnx", error) ||
        !std::filesystem::is_regular_file(*dir / "tokenizer.json", error))
        return std::nullopt;
    return dir;
}

}  // namespace qz::bench
