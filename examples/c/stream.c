/* Prints the rigid-body poses a tracking server streams, for a few seconds.
 * Usage: stream [--unicast] [server address [seconds]] */
#define _POSIX_C_SOURCE 200809L

#include <Vortan.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Some of the library's messages end in a newline, others do not. */
static void PrintLog(Verbosity level, const char* message) {
    size_t length = strlen(message);
    if (level < Verbosity_Warning) return;
    fprintf(stderr, "libVortan: %s%s", message, (length > 0 && message[length - 1] == '\n') ? "" : "\n");
}

/* Runs on one of the library's threads; the frame is only valid during the call. */
static void PrintRigidBodies(sFrameOfMocapData* frame, void* context) {
    int32_t count = 0;
    int32_t i;
    sRigidBodyData body;
    (void)context;

    if (Vortan_Frame_GetRigidBodyCount(frame, &count) != ErrorCode_OK) return;
    printf("frame %d: %d rigid bodies\n", frame->iFrameNumber, count);
    for (i = 0; i < count; ++i) {
        if (Vortan_Frame_GetRigidBody(frame, i, &body) != ErrorCode_OK) continue;
        printf("  body %d%s: position (%.3f, %.3f, %.3f) orientation (%.3f, %.3f, %.3f, %.3f)\n", body.ID,
               (body.TrackingFlags & 1) ? "" : " (not tracked)", body.x, body.y, body.z, body.qx, body.qy, body.qz,
               body.qw);
    }
    fflush(stdout);
}

int main(int argc, char** argv) {
    sVortanClientConnectParams params;
    VortanClientHandle_t* client = NULL;
    const char* server = "127.0.0.1";
    unsigned seconds = 5;
    int arg = 1;
    ErrorCode result;

    memset(&params, 0, sizeof(params)); /* zero: multicast, default ports and group */
    if (arg < argc && (strcmp(argv[arg], "--help") == 0 || strcmp(argv[arg], "-h") == 0)) {
        printf("usage: %s [--unicast] [server address [seconds]]\n", argv[0]);
        return 0;
    }
    if (arg < argc && strcmp(argv[arg], "--unicast") == 0) {
        params.connectionType = ConnectionType_Unicast;
        ++arg;
    }
    if (arg < argc) server = argv[arg++];
    if (arg < argc) seconds = (unsigned)strtoul(argv[arg++], NULL, 10);
    params.hostAddress = server;

    Vortan_SetLogCallback(PrintLog);
    if (Vortan_Client_Create(&client) != ErrorCode_OK) return 1;
    Vortan_Client_SetFrameReceivedCallback(client, PrintRigidBodies);

    result = Vortan_Client_Connect(client, &params);
    if (result != ErrorCode_OK) {
        fprintf(stderr, "cannot connect to %s: %s (error %d)\n", server, Vortan_ErrorCodeString(result), (int)result);
        Vortan_Client_Destroy(client);
        return 1;
    }
    sleep(seconds);
    Vortan_Client_Disconnect(client);
    Vortan_Client_Destroy(client);
    return 0;
}
