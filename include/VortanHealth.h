/** @file
 * How a client's connection is doing: its state, and counters per cause of what it received,
 * dropped, decoded, lost and asked. Valid C and C++. */
#ifndef VORTAN_HEALTH_H
#define VORTAN_HEALTH_H

#include <stdbool.h>
#include <stdint.h>

/** A client's connection, as the library sees it. */
typedef enum VortanConnectionState {
    /** Never connected, or disconnected. */
    ConnectionState_Disconnected = 0,
    /** Connected, and frames arrive (or none has been due yet: a new connection starts here). */
    ConnectionState_Connected = 1,
    /** Connected, but no frame for the stall time (1 s unless set). */
    ConnectionState_Stalled = 2,
    /** No frame and no answer to the clock's echo requests for three stall times: the server
     * is likely gone. The client stays connected and comes back to Connected when frames do. */
    ConnectionState_ServerLost = 3
} VortanConnectionState;

/** Called once for each change of state, with its context, on the client's "Connection Monitor
 * Thread", never while a lock of the library is held; the state is checked ten times a second.
 * A connect tells Connected at once, and Disconnect tells Disconnected as the thread's last act,
 * before Disconnect returns. It must not connect, disconnect or destroy its client. */
typedef void (*ConnectionStateCallback)(VortanConnectionState state, void* context);

/** A snapshot of a client's counters. Every count starts from zero at each Connect and only
 * grows while connected; Disconnect leaves the last values readable. The caller sets `size`
 * to sizeof the record it was compiled with: the library writes only the members that fit in
 * that many bytes, so that the record can grow without breaking older programs. Times are
 * seconds; NaN stands for a value that is not known. The counters are read without a lock,
 * each on its own: a snapshot taken while frames arrive may be a frame apart between two of
 * them. */
typedef struct sVortanClientStatistics {
    /** Set by the caller: sizeof(sVortanClientStatistics) as it knows it. Never written. */
    uint32_t size;
    /** The state now, as Vortan_Client_GetConnectionState() tells it. */
    VortanConnectionState connectionState;

    /** Datagrams read on the command channel: the client's own socket, except what a unicast
     * server streams from its data port. */
    uint64_t commandDatagrams;
    /** Datagrams read on the data channel: the multicast group, or in unicast mode what the
     * server streams from its data port. */
    uint64_t dataDatagrams;
    /** Datagrams dropped from the server's address whose size disagrees with their header. */
    uint64_t droppedLengthMismatch;
    /** Datagrams dropped for a sender other than the server: another host, or on the server's
     * host another port than its command port or its stream's source. */
    uint64_t droppedForeignSender;
    /** Reads of a datagram that failed. */
    uint64_t droppedReadFailed;
    /** Datagrams dropped for want of memory to decode them. */
    uint64_t droppedOutOfMemory;

    /** Frames of the stream decoded completely (polled frames are not counted). */
    uint64_t framesDecoded;
    /** Frames of the stream refused, for any of the three causes below. */
    uint64_t framesRefused;
    /** Frames refused for a count beyond its capacity. */
    uint64_t refusedCountOutOfRange;
    /** Frames refused for being shorter than their contents. */
    uint64_t refusedBytesExceeded;
    /** Frames refused since no server version was known yet. */
    uint64_t refusedNoServerVersion;
    /** Frames handed to the frame callback (or that would have been, without one). */
    uint64_t framesDelivered;
    /** Frame numbers skipped between decoded frames: the frames lost. */
    uint64_t framesLost;
    /** Times the frame numbering went back, or jumped ahead by more than 100000: a restarted or
     * another take, never counted as loss. */
    uint64_t frameRestarts;
    /** Frames with the number of the one before. */
    uint64_t framesDuplicated;

    /** Attempts sent of requests to the server: text, description and frame requests, and
     * the connect. */
    uint64_t requestsSent;
    /** Requests answered. */
    uint64_t requestsAnswered;
    /** Request attempts that timed out. */
    uint64_t requestsTimedOut;
    /** Requests answered as unknown to the server. */
    uint64_t requestsRefused;
    /** Echo requests sent for the clock estimate. */
    uint64_t echoRequestsSent;
    /** Echo answers taken into the clock estimate. */
    uint64_t echoResponses;
    /** Echo answers ignored, since they answer no recent request of this client. */
    uint64_t echoResponsesIgnored;

    /** An estimate of the server's clock exists: it needs an answered echo and the server's
     * clock rate. When false the three times below are NaN. */
    bool clockEstimateValid;
    /** The round trip the estimate rests on, in seconds. */
    double roundTripSeconds;
    /** The server's clock minus the local real-time clock at that round trip's midpoint, in
     * seconds. */
    double clockOffsetSeconds;
    /** How long ago that round trip ended, in seconds. */
    double clockEstimateAgeSeconds;

    /** Seconds since the last frame was decoded; NaN before the first. */
    double secondsSinceLastFrame;
    /** Frames decoded in the last whole second; 0 once frames stop. */
    double frameRate;
    /** The latest sampled send-to-arrival latency in seconds, from the frame's transmit stamp
     * (protocol 3.0 and later), sampled every 50 ms or so; NaN without a clock estimate. */
    double latencySeconds;
} sVortanClientStatistics;

#endif
