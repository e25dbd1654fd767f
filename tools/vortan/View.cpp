// vortan view: a live 3D view of the stream in the browser.
#include "Commands.h"
#include "Connection.h"
#include "StopSignals.h"
#include "Viewer.h"

namespace {

// Has no loop of its own: the command lasts as long as RunViewer does. An exception from any step
// passes through to main, which turns it into the exit status, so reaching the return means
// success.
int View(const Options& options) {
    const StopSignals signals;  // before the library's threads
    // Destroyed before the signals object, as locals go in reverse order.
    VortanClient client;
    // Comes before the viewer starts, so if connecting throws, no page is served.
    Connect(client, options, Receives::Stream);
    ViewerSettings settings;
    settings.listenAddress = options.listenAddress;
    settings.listenPort = options.listenPort;
    settings.maxRate = options.maxRate;
    RunViewer(client, settings, signals);
    return kExitSuccess;
}

}  // namespace

// The null stands where the request command has TEXT: this command takes no operand.
const CommandEntry kViewCommand = {
    "view",
    nullptr,
    "serve a live 3D view of the stream to web browsers",
    R"(Connects and serves a page that shows the stream in 3D: labeled and unlabeled
markers, rigid bodies with their axes and names, skeleton bones, force plates
with their force vectors, a floor grid; and beside it the stream's health (frame
rate, frames lost, latency, the server's clock, what the library dropped) with
plots over the last 30 s, the server's information and its descriptions, and a
banner when the stream stalls or the server is lost. Prints the address to open
("vortan view: open http://127.0.0.1:8511/ in a browser"); stops at Ctrl-C.

The page is served on loopback only unless --listen says otherwise. Each
browser gets the newest frame at most --max-rate times a second; one that is
slower gets the newest frame when it is ready, and holds up nobody else.
)",
    true,
    {{"--listen"}, {"--max-rate"}},
    View,
};
