/*
 * Writes through stdio and turns a failed open, write, flush or close into a thrown Failure that
 * carries errno's text; a stream not opened here is never closed here.
 */
#include "RecordFile.h"

#include <cerrno>
#include <cstring>

#include "CommandLine.h"

RecordFile::RecordFile(const std::string& path) : mName(path == "-" ? "standard output" : path) {
    if (path == "-") {
        mFile = stdout;
        return;
    }
    mFile = std::fopen(path.c_str(), "wb");
    if (!mFile) Fail();
    mOwned = true;
}

RecordFile::~RecordFile() {
    if (mOwned && mFile) std::fclose(mFile);
}

void RecordFile::Write(const void* bytes, size_t size) {
    if (std::fwrite(bytes, 1, size, mFile) != size) Fail();
    mBytes += size;
}

void RecordFile::Flush() {
    if (std::fflush(mFile) != 0) Fail();
}

void RecordFile::Finish() {
    Flush();
    if (!mOwned) return;
    std::FILE* file = mFile;
    // Cleared before the close, because fclose gives up the stream even when it fails and the
    // destructor must not close it again.
    mFile = nullptr;
    if (std::fclose(file) != 0) Fail();
}

void RecordFile::Fail() const { throw Failure("cannot write " + mName + ": " + std::strerror(errno)); }
