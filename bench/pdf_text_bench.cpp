// The cost of reading PDFs in the PDF text host rather than in the program:
// 143 one-page text PDFs, generated at the start, read one after another by
// extract_pdf_text (the host) and by read_pdf_text on the calling thread,
// each file both ways in turn, with the same limits; the texts must agree.
//   BM_PdfTextHostVsInProcess/<MB>  the program holding that many MB of
//                              touched memory besides (as one holding the
//                              embedding model does). Counters: host_ms and
//                              in_process_ms (per file), host_ratio (the
//                              host's time over the reading's in the program),
//                              host_cpu_ratio (the processor time of the
//                              program and its hosts over the program's
//                              alone: the cost a busy machine cannot hide)
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "indexing/text_extraction.h"
#include "platform/opened_file.h"
#include "platform/pdf_text_extractor.h"
#include "support/pdf_bytes.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 143;

const char* const kWords[] = {"contratto", "fattura", "pagamento", "locazione", "scadenza", "cliente", "invoice",
                              "payment",   "contract", "delivery", "meeting",   "minutes",  "quarter", "2024"};

// One A4 page of 45 lines of Helvetica.
void write_one_page_pdf(const fs::path& path, std::mt19937& rng) {
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
    std::string stream = "BT /F1 10 Tf 40 800 Td 14 TL\n";
    for (int line = 0; line < 45; ++line) {
        stream += "(";
        for (int word = 0; word < 10; ++word) stream += std::string(kWords[pick(rng)]) + " ";
        stream += ") '\n";
    }
    stream += "ET";
    test::write_file(path, test::pdf_of_objects(
                               {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 "
                                "0 R >> >> /Contents 5 0 R >>",
                                "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                                    "\nendstream"}));
}

struct Folder {
    Folder() {
        std::mt19937 rng(11);
        for (int i = 0; i < kFiles; ++i) {
            files.push_back(dir / ("page" + std::to_string(i) + ".pdf"));
            write_one_page_pdf(files.back(), rng);
        }
    }
    test::TempDir dir;
    std::vector<fs::path> files;
};

std::chrono::nanoseconds cpu_time(clockid_t clock) {
    timespec used{};
    if (clock_gettime(clock, &used) != 0) return {};
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// The processor time used so far by this process's children (the hosts):
// those running now, each by its own clock, and those ended and reaped.
std::chrono::nanoseconds children_cpu_time() {
    std::chrono::nanoseconds sum{};
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(line.substr(name_end + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        clockid_t clock{};
        if (parent == getpid() && clock_getcpuclockid(std::stoi(entry.path().filename().string()), &clock) == 0)
            sum += cpu_time(clock);
    }
    rusage reaped{};
    getrusage(RUSAGE_CHILDREN, &reaped);
    for (const timeval& part : {reaped.ru_utime, reaped.ru_stime})
        sum += std::chrono::seconds(part.tv_sec) + std::chrono::microseconds(part.tv_usec);
    return sum;
}

OpenedFile open_file(const fs::path& path) {
    std::error_code error;
    OpenedFile file = OpenedFile::open(path, error);
    if (error) throw std::runtime_error(error.message());
    return file;
}

void BM_PdfTextHostVsInProcess(benchmark::State& state) {
    static Folder folder;
    std::vector<char> ballast(static_cast<std::size_t>(state.range(0)) << 20);
    // Touched, so that its pages are the process's own.
    for (std::size_t at = 0; at < ballast.size(); at += 4096) ballast[at] = 1;
    using Clock = std::chrono::steady_clock;
    Clock::duration hosted{}, here{};
    std::chrono::nanoseconds hosted_cpu{}, here_cpu{}, parent_cpu{};
    for (auto _ : state) {
        // File by file, one way and then the other, so that both see the
        // machine as busy as it is at the time.
        const auto hosts_before = children_cpu_time();
        for (const auto& path : folder.files) {
            const auto cpu_start = cpu_time(CLOCK_THREAD_CPUTIME_ID);
            const auto start = Clock::now();
            const PdfText by_host = extract_pdf_text(open_file(path), kMaxTextBytes, kMaxPdfTextTime);
            const auto middle = Clock::now();
            const auto cpu_middle = cpu_time(CLOCK_THREAD_CPUTIME_ID);
            const OpenedFile file = open_file(path);
            const PdfText by_program = read_pdf_text(file.descriptor_path(), kMaxTextBytes, kMaxPdfTextTime);
            const auto end = Clock::now();
            const auto cpu_end = cpu_time(CLOCK_THREAD_CPUTIME_ID);
            hosted += middle - start;
            here += end - middle;
            hosted_cpu += cpu_middle - cpu_start;
            parent_cpu += cpu_middle - cpu_start;
            here_cpu += cpu_end - cpu_middle;
            if (by_host.error || by_host.text.empty() || by_host != by_program)
                throw std::runtime_error("the host's text differs from the program's: " + path.string());
        }
        hosted_cpu += children_cpu_time() - hosts_before;
    }
    benchmark::DoNotOptimize(ballast.data());
    const double files = static_cast<double>(state.iterations()) * kFiles;
    using Ms = std::chrono::duration<double, std::milli>;
    state.counters["host_ms"] = Ms(hosted).count() / files;
    state.counters["in_process_ms"] = Ms(here).count() / files;
    state.counters["host_ratio"] = Ms(hosted).count() / Ms(here).count();
    state.counters["parent_cpu_ms"] = Ms(parent_cpu).count() / files;
    state.counters["here_cpu_ms"] = Ms(here_cpu).count() / files;
    state.counters["host_cpu_ratio"] = Ms(hosted_cpu).count() / Ms(here_cpu).count();
}
BENCHMARK(BM_PdfTextHostVsInProcess)->Arg(0)->Arg(512)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace qz
