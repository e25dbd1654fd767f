// vortan-view: `vortan view` as a program of its own.
#include <cstdio>
#include <string>
#include <vector>

#include "Viewer.h"

int main(int argc, char** argv) {
    ViewerOptions options;
    try {
        options = ParseViewerOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ViewerUsageError& error) {
        std::fprintf(stderr, "vortan-view: %s\nTry 'vortan-view --help'.\n", error.what());
        return 2;
    }
    if (options.help) {
        std::fputs(ViewerUsage(), stdout);
        return 0;
    }
    const StopSignals signals;  // before any thread starts
    return RunViewer(options, signals);
}
