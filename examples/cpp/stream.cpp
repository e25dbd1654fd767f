// Prints the rigid-body poses a tracking server streams, for a few seconds.
// Usage: stream [--unicast] [server address [seconds]]
#include <Vortan.h>

#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Runs on one of the library's threads; the frame is only valid during the call.
void PrintRigidBodies(sFrameOfMocapData* frame, void* /*context*/) {
    std::cout << "frame " << frame->iFrameNumber << ": " << frame->nRigidBodies << " rigid bodies\n";
    for (int i = 0; i < frame->nRigidBodies; ++i) {
        const sRigidBodyData& body = frame->RigidBodies[i];
        std::cout << "  body " << body.ID << ((body.TrackingFlags & 1) ? "" : " (not tracked)") << std::fixed
                  << std::setprecision(3) << ": position (" << body.x << ", " << body.y << ", " << body.z
                  << ") orientation (" << body.qx << ", " << body.qy << ", " << body.qz << ", " << body.qw << ")\n";
    }
    std::cout << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    sVortanClientConnectParams params;  // multicast, default ports and group
    std::string server = "127.0.0.1";
    long seconds = 5;
    int arg = 1;

    if (arg < argc && (std::string(argv[arg]) == "--help" || std::string(argv[arg]) == "-h")) {
        std::cout << "usage: " << argv[0] << " [--unicast] [server address [seconds]]\n";
        return 0;
    }
    if (arg < argc && std::string(argv[arg]) == "--unicast") {
        params.connectionType = ConnectionType_Unicast;
        ++arg;
    }
    if (arg < argc) server = argv[arg++];
    if (arg < argc) seconds = std::strtol(argv[arg++], nullptr, 10);
    params.hostAddress = server.c_str();

    // Some of the library's messages end in a newline, others do not.
    VortanHelper::SetErrorMsgHandlerFunc([](Verbosity level, const char* message) {
        const std::string text = message;
        if (level < Verbosity_Warning) return;
        std::cerr << "libVortan: " << text << (!text.empty() && text.back() == '\n' ? "" : "\n");
    });
    VortanClient client;
    client.SetFrameReceivedCallback(PrintRigidBodies, nullptr);
    if (ErrorCode result = client.Connect(params); result != ErrorCode_OK) {
        std::cerr << "cannot connect to " << server << ": " << Vortan_ErrorCodeString(result) << " (error " << result
                  << ")\n";
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    client.Disconnect();
    return 0;
}
