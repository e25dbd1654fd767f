/* How a client's connection is doing: its state, and counters per cause of what it received,
 * dropped, decoded, lost and asked. Valid C and C++. */
#ifndef VORTAN_HEALTH_H
#define VORTAN_HEALTH_H

#include <stdbool.h>
#include <stdint.h>

/* A client's connection, as the library sees it. */
typedef enum VortanConnectionState {
    /* Never connected, or disconnected. */
    ConnectionState_Disconnected = 0,
    /* Connected, and frames arrive (or none has been due yet: a new connection starts here). */
    ConnectionState_Connected = 1,
    /* Connected, but no frame for the stall time (1 s unless set). */
    ConnectionState_Stalled = 2,
    /* No frame and no answer to the clock's echo requests for three stall times: the server
     * is likely gone. The client stays connected and comes back to Connected when frames do. */
    ConnectionState_ServerLost = 3
} VortanConnectionState;

/* Called once for each change of state, on the client's "Connection Monitor Thread", never
 * while a lock of the library is held; the state is checked ten times a second. It must not
 * connect, disconnect or destroy its client. */
typedef void (*ConnectionStateCallback)(VortanConnectionState state, void* context);

/* A snapshot of a client's counters. Every count starts from zero at each Connect and only
 * grows while connected; Disconnect leaves the last values readable. The caller sets `size`
 * to sizeof the record it was compiled with: the library writes only the members that fit in
 * that many bytes, so that the record can grow without breaking older programs. Times are
 * seconds; NaN stands for a value that is not known. */
typedef struct sVortanClientStatistics {
    uint32_t size;
    VortanConnectionState connectionState;

    /* Datagrams read, by channel: the data channel is the multicast group, or in unicast mode
     * what the server streams from its data port; the command channel the rest. */
    uint64_t commandDatagrams;
    uint64_t dataDatagrams;
    /* Datagrams dropped, by cause: a size that disagrees with its header; a sender other than
     * the server (another host, or on the server's host another port than its command port
     * or its stream's source); a failed read; no memory to decode it. */
    uint64_t droppedLengthMismatch;
    uint64_t droppedForeignSender;
    uint64_t droppedReadFailed;
    uint64_t droppedOutOfMemory;

    /* Frames of the stream (polled frames are not counted): decoded; refused, with the three
     * causes (a count beyond its capacity, a frame shorter than its contents, no server
     * version known yet); handed to the frame callback (or that would have been, without
     * one). */
    uint64_t framesDecoded;
    uint64_t framesRefused;
    uint64_t refusedCountOutOfRange;
    uint64_t refusedBytesExceeded;
    uint64_t refusedNoServerVersion;
    uint64_t framesDelivered;
    /* From the frame numbers of the decoded frames: the numbers skipped (lost frames); the
     * times the numbering went back, or jumped ahead by more than 100000 (a restarted or
     * another take, never counted as loss); frames with the number of the one before. */
    uint64_t framesLost;
    uint64_t frameRestarts;
    uint64_t framesDuplicated;

    /* Requests to the server (text, description and frame requests, and the connect): each
     * attempt sent; answered; attempts that timed out; answered as unknown to the server. */
    uint64_t requestsSent;
    uint64_t requestsAnswered;
    uint64_t requestsTimedOut;
    uint64_t requestsRefused;
    /* The clock's echo exchange: requests sent; answers taken into the estimate; answers
     * ignored, since they answer no recent request of this client. */
    uint64_t echoRequestsSent;
    uint64_t echoResponses;
    uint64_t echoResponsesIgnored;

    /* The estimate of the server's clock: whether one exists (it needs an answered echo and
     * the server's clock rate); the round trip it rests on; the server's clock minus the local
     * real-time clock at that round trip's midpoint; how long ago that round trip ended. */
    bool clockEstimateValid;
    double roundTripSeconds;
    double clockOffsetSeconds;
    double clockEstimateAgeSeconds;

    /* The stream: time since the last frame decoded (NaN before the first); frames decoded in
     * the last whole second; the latest sampled send-to-arrival latency (from the frame's
     * transmit stamp, so protocol 3.0 and later, sampled every 50 ms or so; NaN without a
     * clock estimate). */
    double secondsSinceLastFrame;
    double frameRate;
    double latencySeconds;
} sVortanClientStatistics;

#endif
