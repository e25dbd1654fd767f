// The page's files, read into memory once at start: only what the page's folder held then is
// ever served, and no request reaches the file system.
#pragma once

#include <filesystem>
#include <map>
#include <string>

class PageFiles {
public:
    struct File {
        std::string contentType;
        std::string body;
    };
    enum class Lookup { Found, NotFound, Refused };

    // Every regular file under `folder` of a type the page uses; symbolic links are not
    // followed. Throws std::runtime_error when the folder holds no index.html.
    static PageFiles Load(const std::filesystem::path& folder);

    // The file a request target names: "/" is index.html; a query is ignored. A target that
    // is not a plain absolute path inside the folder (a "..", a "." or an empty segment, a
    // backslash, a percent escape, a control character) is refused.
    Lookup Find(const std::string& target, const File*& file) const;

private:
    std::map<std::string, File, std::less<>> mFiles;  // by path from the folder, "/" first
};

// Where the page's files are for the tool at `executable`: installed beside it, or for a
// tool run from its build tree, in that tree.
std::filesystem::path FindPageFolder(const std::filesystem::path& executable);
