/*
 * Walks the page's folder once, keeps the files of the listed types in a map keyed by URL path,
 * and answers request targets from that map. Load insists on an index.html and stores it a second
 * time under "/". Find screens the target's characters and segments before the lookup, so a
 * refusal and a miss come out as different results. FindPageFolder chooses the folder that Load is
 * given.
 */
#include "PageFiles.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace {

const std::map<std::string, std::string, std::less<>> kContentTypes = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".txt", "text/plain; charset=utf-8"},
};

std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    // Tests the input, not the output: inserting an empty file sets failbit on `body`, while a
    // failed open sets it on `in`. An empty file thus loads as an empty body.
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return body.str();
}

// "/js/app.js" passes as "js" and "app.js"; "/js/" fails, as an empty segment follows its last
// slash.
bool PlainSegments(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    size_t start = 1;
    for (;;) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

}  // namespace

PageFiles PageFiles::Load(const std::filesystem::path& folder) {
    PageFiles page;
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
        if (!entry->is_regular_file() || entry->is_symlink()) continue;
        const auto type = kContentTypes.find(entry->path().extension().string());
        if (type == kContentTypes.end()) continue;
        // The key has the form of a request path: js/app.js under the folder becomes "/js/app.js".
        const std::string name = "/" + entry->path().lexically_relative(folder).generic_string();
        page.mFiles[name] = File{type->second, ReadWhole(entry->path())};
    }
    const auto index = page.mFiles.find("/index.html");
    if (index == page.mFiles.end())
        throw std::runtime_error("the viewer's page is missing: no " + (folder / "index.html").string());
    page.mFiles["/"] = index->second;
    return page;
}

PageFiles::Lookup PageFiles::Find(const std::string& target, const File*& file) const {
    file = nullptr;
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    const bool plain = std::none_of(path.begin(), path.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == '%';
    });
    // "/" needs its own exception, because its one segment is empty and PlainSegments would reject
    // it.
    if (!plain || (path != "/" && !PlainSegments(path))) return Lookup::Refused;
    const auto found = mFiles.find(path);
    if (found == mFiles.end()) return Lookup::NotFound;
    file = &found->second;
    return Lookup::Found;
}

std::filesystem::path FindPageFolder(const std::filesystem::path& executable) {
    const std::filesystem::path directory = executable.parent_path();
    std::filesystem::path installed = (directory / VORTAN_VIEW_INSTALLED_PAGE).lexically_normal();
    if (std::filesystem::exists(installed / "index.html")) return installed;
    const std::filesystem::path buildTree = std::filesystem::path(VORTAN_VIEW_BUILD_TREE).lexically_normal();
    // Compares whole path components: a build tree /b/view matches /b/view/bin but not /b/view2,
    // which a comparison of characters would accept.
    const auto inTree = std::mismatch(buildTree.begin(), buildTree.end(), directory.begin(), directory.end());
    if (inTree.first == buildTree.end()) return VORTAN_VIEW_BUILD_PAGE;
    // Neither place fits, so Load will throw and name this folder in its message.
    return installed;
}
