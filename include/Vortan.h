/* libVortan: live motion-capture data from a tracking server over IPv4 UDP.
 * Include this one header; C programs get the C interface, C++ programs everything. */
#ifndef VORTAN_H
#define VORTAN_H

#include "VortanTypes.h"
#include "VortanPacket.h"
#include "VortanDataModel.h"
#include "quattoeuler.h"
#include "VortanServerDiscovery.h"
#include "VortanCAPI.h"

#ifdef __cplusplus
#include "VortanClient.h"
#include "VortanHelper.h"
#endif

#endif
