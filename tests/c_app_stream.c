/* A C application streaming from a server: connects in unicast to 127.0.0.1 on the command
 * port given, receives frames through the frame callback and reads them with the frame
 * accessors, then disconnects. Arguments: the server's command port, the rigid-body ID every
 * frame carries. Exits 0 when every check holds. */
#define _POSIX_C_SOURCE 200809L

#include <Vortan.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kFramesWanted = 3, kWaitMilliseconds = 5000 };

static int gExpectedBodyId;
static atomic_int gFrames;
static atomic_int gBadFrames;

static void OnLog(Verbosity level, const char* message) {
    if (level >= Verbosity_Warning) fprintf(stderr, "libVortan: %s\n", message);
}

/* Runs on the library's thread; the frame is only valid during the call. */
static void OnFrame(sFrameOfMocapData* frame, void* context) {
    int32_t count = 0;
    sRigidBodyData body;
    if (context != NULL || Vortan_Frame_GetRigidBodyCount(frame, &count) != ErrorCode_OK || count != 1 ||
        Vortan_Frame_GetRigidBody(frame, 0, &body) != ErrorCode_OK || body.ID != gExpectedBodyId) {
        atomic_fetch_add(&gBadFrames, 1);
        return;
    }
    atomic_fetch_add(&gFrames, 1);
}

static void SleepMilliseconds(long milliseconds) {
    struct timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = (milliseconds % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

static int Stream(VortanClientHandle_t* client, uint16_t commandPort) {
    sVortanClientConnectParams params;
    sServerDescription server;
    int waited;

    memset(&params, 0, sizeof(params));
    params.connectionType = ConnectionType_Unicast;
    params.hostAddress = "127.0.0.1";
    params.localInterface = "127.0.0.1";
    params.commandPort = commandPort;

    if (Vortan_Client_SetFrameReceivedCallback(client, OnFrame) != ErrorCode_OK) return 10;
    if (Vortan_Client_Connect(client, &params) != ErrorCode_OK) return 11;
    if (Vortan_Client_GetServerDescription(client, &server) != ErrorCode_OK || !server.HostPresent) return 12;
    for (waited = 0; atomic_load(&gFrames) < kFramesWanted && waited < kWaitMilliseconds; waited += 10) {
        SleepMilliseconds(10);
    }
    if (Vortan_Client_Disconnect(client) != ErrorCode_OK) return 13;
    if (atomic_load(&gFrames) < kFramesWanted) return 14;
    if (atomic_load(&gBadFrames) != 0) return 15;
    return 0;
}

int main(int argc, char** argv) {
    VortanClientHandle_t* client = NULL;
    long commandPort;
    int result;

    if (argc != 3) {
        fprintf(stderr, "usage: %s <server command port> <rigid body ID>\n", argv[0]);
        return 2;
    }
    commandPort = strtol(argv[1], NULL, 10);
    if (commandPort <= 0 || commandPort > 65535) return 2;
    gExpectedBodyId = (int)strtol(argv[2], NULL, 10);

    Vortan_SetLogCallback(OnLog);
    if (Vortan_Client_Create(&client) != ErrorCode_OK) return 3;
    result = Stream(client, (uint16_t)commandPort);
    if (Vortan_Client_Destroy(client) != ErrorCode_OK && result == 0) result = 4;
    if (result != 0) fprintf(stderr, "c_app_stream failed with %d\n", result);
    return result;
}
