/** @file
 * libVortan: live motion-capture data from a tracking server over IPv4 UDP.
 * Include this one header; C programs get the C interface, C++ programs everything. */
/** @mainpage libVortan
 *
 * An application receives live frames of motion-capture data from a tracking server on its
 * LAN, through the C functions of VortanCAPI.h over opaque handles or through the class
 * VortanClient. Include Vortan.h.
 *
 * Units and frames: values are as the server sends them. Positions and sizes are in the
 * server's length unit and coordinate frame, orientations quaternions x, y, z, w (scalar last),
 * angles radians; host timestamps count ticks of the server's clock
 * (sServerDescription::HostClockFrequency per second), and
 * Vortan_Client_SecondsSinceHostTimestamp() turns them into seconds of the local clock.
 *
 * Threads that call the application:
 * - "Read Data Thread": in multicast mode the frame callback, and the unknown-message and
 *   raw-packet callbacks for the multicast group;
 * - "Host Listen Thread": the command socket's unknown-message and raw-packet callbacks, and
 *   in unicast mode the frame callback;
 * - "Connection Monitor Thread": the connection-state callback;
 * - "Server Discovery Thread": the discovery callback of a background search;
 * - the log callback runs on the thread that logs, the application's or any of these.
 *
 * Ownership: a frame handed to a callback is the client's and valid only during the call
 * (Vortan_CopyFrame() keeps it; Vortan_FreeFrame() releases the copy). A description list is
 * the caller's, released whole with Vortan_FreeDescriptions(). The response of a request is
 * valid until the calling thread's next request. */
#ifndef VORTAN_H
#define VORTAN_H

#include "VortanCAPI.h"
#include "VortanDataModel.h"
#include "VortanHealth.h"
#include "VortanPacket.h"
#include "VortanServerDiscovery.h"
#include "VortanTypes.h"
#include "quattoeuler.h"

#ifdef __cplusplus
#include "VortanClient.h"
#include "VortanHelper.h"
#endif

#endif
