// One file a record writes, or standard output for "-". It counts the bytes it wrote and
// throws Failure, with the reason, at the first write that fails.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class RecordFile {
public:
    // Creates or empties the file.
    explicit RecordFile(const std::string& path);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    void Write(const void* bytes, size_t size);
    void Write(const std::string& text) { Write(text.data(), text.size()); }
    // Writes out what is buffered, so that a record that is killed leaves most behind.
    void Flush();
    // Flushes and closes.
    void Finish();

    // The path, or "standard output".
    const std::string& Name() const { return mName; }
    uint64_t Bytes() const { return mBytes; }

private:
    [[noreturn]] void Fail() const;

    std::string mName;
    std::FILE* mFile = nullptr;
    bool mOwned = false;  // not standard output
    uint64_t mBytes = 0;
};
