// Reading ahead for an index job: while the job embeds and writes one file,
// the PDF files after it are read on other threads, and the pages of every
// scan are recognised on the processors that the embedding leaves idle.
//
// The job alone writes rows and publishes its status: it takes each text from
// here in its own order, only for a file it reaches and whose text the
// extraction cache lacks, so the rows, the cache rows and the status are
// those of a job that reads every file itself. A text read for a file the job
// never takes (it failed first, the file went or changed) is dropped; the
// pages of a file the job has gone past are not recognised further, so they
// never hold up the files after it; and every thread ends before the
// ReadAhead does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "indexing/document_indexing.h"
#include "indexing/text_extraction.h"
#include "platform/ocr_engine.h"

namespace qz {

// OCR workers for an index job on this machine: the processors less the
// embedding's own threads, at least 1.
std::size_t read_ahead_workers();

class ReadAhead {
public:
    // `files` are the paths the job indexes under `folder`, in its order. The
    // threads start at once and ask the extraction cache through connections
    // of their own to `db_path`. With `workers` 0 nothing runs beside the job:
    // each text is read on the job's thread, page after page.
    ReadAhead(const std::filesystem::path& db_path, const std::filesystem::path& folder,
              std::vector<std::filesystem::path> files, std::size_t workers);
    // Drops what was read and not taken, cancels what is under way and joins
    // every thread.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The job has come to files[index]; whatever was read for the files before
    // it is dropped, and the recognition of their pages still under way or
    // queued is ended. Job thread only, with growing indexes.
    void reach(std::size_t index);

    // The reading of files[index], whose facts the job has just read, exactly
    // as read_document gives it: the one made ahead when it was made from the
    // file as it still is, else one made now on the calling thread (a scan's
    // pages still spread over the workers, ahead of every later file). Job
    // thread only, with growing indexes.
    DocumentRead extract(std::size_t index, const FileFacts& facts);

    // Pages the OCR workers have begun so far, of every file.
    std::uint64_t ocr_pages_begun() const;

    struct State;

private:
    // Stops and joins every thread; what was read and not taken is dropped.
    void shut_down();

    std::shared_ptr<State> state_;
    std::unique_ptr<OcrWorkers> workers_;
    std::vector<std::thread> readers_;
};

}  // namespace qz
