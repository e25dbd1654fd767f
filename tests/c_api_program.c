/* A C application of libVortan with no server: the public headers compile as strict C11,
 * and the exported functions check their arguments, convert timecodes and read frames as
 * a C caller sees them. Exits 0 when every check holds. */
#include <Vortan.h>
#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int gMessages;
static Verbosity gLastLevel;
static char gLastMessage[2048];

static void OnLog(Verbosity level, const char* message) {
    ++gMessages;
    gLastLevel = level;
    strncpy(gLastMessage, message, sizeof(gLastMessage) - 1);
}

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            return 1;                                                                     \
        }                                                                                 \
    } while (0)

/* True when exactly one message arrived since the last call, an error reading `expected`. */
static int LoggedOneError(const char* expected) {
    const int one = gMessages == 1 && gLastLevel == Verbosity_Error && strcmp(gLastMessage, expected) == 0;
    if (!one) fprintf(stderr, "logged %d, last: \"%s\"\n", gMessages, gLastMessage);
    gMessages = 0;
    return one;
}

/* True when every byte of the record is still `mark`: nothing wrote there. */
static int Untouched(const void* record, size_t size, unsigned char mark) {
    const unsigned char* bytes = record;
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != mark) return 0;
    }
    return 1;
}

static int CheckClient(void) {
    VortanClientHandle_t* client = NULL;
    void* response = &client;
    int responseLength = 77;
    sRigidBodyData pose;
    double seconds = 0;

    CHECK(Vortan_Client_Create(NULL) == ErrorCode_InvalidArgument);
    CHECK(LoggedOneError("Vortan_Client_Create: Pointer receiving created client handle cannot be null."));
    CHECK(Vortan_Client_Create(&client) == ErrorCode_OK);
    CHECK(client != NULL);

    CHECK(Vortan_Client_Disconnect(NULL) == ErrorCode_InvalidArgument);
    CHECK(LoggedOneError("Vortan_Client_Disconnect: Invalid client handle."));
    CHECK(Vortan_Client_Connect(client, NULL) == ErrorCode_InvalidArgument);
    CHECK(LoggedOneError("Vortan_Client_Connect: Connect params cannot be null."));

    /* Rejected before the outputs are looked at, and nothing written. */
    CHECK(Vortan_Client_Request(client, "", &response, &responseLength, 100, 1) == ErrorCode_InvalidArgument);
    CHECK(LoggedOneError("Vortan_Client_Request: Invalid request string (null or zero length)."));
    CHECK(response == (void*)&client && responseLength == 77);

    memset(&pose, 0xA5, sizeof(pose));
    CHECK(Vortan_Client_GetPredictedRigidBodyPose(client, -1, &pose, 0.0) == ErrorCode_InvalidArgument);
    CHECK(LoggedOneError(
        "Vortan_Client_GetPredictedRigidBodyPose: Specified rigid body index (-1) is invalid; less than zero."));
    CHECK(Untouched(&pose, sizeof(pose), 0xA5));

    CHECK(Vortan_Client_SecondsSinceHostTimestamp(client, 12345, &seconds) == ErrorCode_OK);
    CHECK(seconds == -DBL_MAX); /* no estimate of the server's clock yet */
    CHECK(Vortan_Client_Disconnect(client) == ErrorCode_InvalidOperation);

    CHECK(Vortan_Client_Destroy(client) == ErrorCode_OK);
    CHECK(Vortan_Client_Destroy(NULL) == ErrorCode_InvalidArgument);
    CHECK(LoggedOneError("Vortan_Client_Destroy: Invalid client handle."));
    return 0;
}

static int CheckUtilities(void) {
    unsigned char version[5] = {9, 9, 9, 9, 9};
    int hours = -1, minutes = -1, secs = -1, frames = -1, subframe = -1;
    char text[16];

    Vortan_GetVersion(version);
    CHECK(version[0] == 4 && version[1] == 1 && version[2] == 0 && version[3] == 0 && version[4] == 9);

    CHECK(Vortan_DecodeTimecode(0x01020304u, 5, &hours, &minutes, &secs, &frames, &subframe) == ErrorCode_OK);
    CHECK(hours == 1 && minutes == 2 && secs == 3 && frames == 4 && subframe == 5);
    CHECK(Vortan_TimecodeStringify(0x01020304u, 5, text, (int)sizeof(text)) == ErrorCode_OK);
    CHECK(strcmp(text, "01:02:03:04.5") == 0);
    CHECK(Vortan_TimecodeStringify(0x01020304u, 5, text, 4) == ErrorCode_InvalidArgument);
    return 0;
}

static int CheckFrame(void) {
    /* Far too large for the stack. */
    sFrameOfMocapData* frame = calloc(1, sizeof(*frame));
    sRigidBodyData body;
    int32_t count = -1;
    int failed = 0;

    if (!frame) return 1;
    if (Vortan_Frame_GetRigidBodyCount(frame, &count) != ErrorCode_OK || count != 0 || gMessages != 0) {
        fprintf(stderr, "rigid body count of a zeroed frame: %d\n", count);
        failed = 1;
    } else if (Vortan_Frame_GetRigidBody(frame, 0, &body) != ErrorCode_InvalidArgument ||
               !LoggedOneError("Vortan_Frame_GetRigidBody: Specified rigid body index (0) is invalid; >= total "
                               "rigid body count (0).")) {
        failed = 1;
    }
    free(frame);
    return failed;
}

int main(void) {
    int failed;
    Vortan_SetLogCallback(OnLog);
    failed = CheckClient() || CheckUtilities() || CheckFrame();

    /* Without a callback nothing is delivered, and the result stays the same. */
    Vortan_SetLogCallback(NULL);
    gMessages = 0;
    if (!failed && (Vortan_Client_Destroy(NULL) != ErrorCode_InvalidArgument || gMessages != 0)) failed = 1;
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
