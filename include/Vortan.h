/* libVortan: live motion-capture data from a tracking server over IPv4 UDP.
 * Include this one header; C programs get the C interface, C++ programs everything. */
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
