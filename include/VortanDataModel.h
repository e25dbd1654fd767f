/* Records of decoded frames and data descriptions. Valid C and C++.
 *
 * Every count says how many leading elements of its array are valid; elements beyond it
 * are stale. Text fields are NUL-terminated. A frame owns the heap arrays its members point
 * to, slot by slot: a slot beyond the current count may still hold an array that the next
 * decode reaching that slot reuses or replaces. */
#ifndef VORTAN_DATA_MODEL_H
#define VORTAN_DATA_MODEL_H

#include <stdint.h>

#include "VortanTypes.h"

#define MAX_MARKER_SETS 1000
#define MAX_RIGID_BODIES 1000
#define MAX_SKELETONS 100
#define MAX_ASSETS 1000
#define MAX_LABELED_MARKERS 1000
#define MAX_FORCE_PLATES 32
#define MAX_DEVICES 32
#define MAX_CHANNELS 32
#define MAX_CHANNEL_FRAMES 30
#define MAX_DESCRIPTIONS 2000
#define MAX_DESCRIPTION_BODIES 200
#define MAX_ASSET_MARKERS 200
#define MAX_LEGACY_BODY_MARKERS 20

/* x, y, z of one position. */
typedef float MarkerPosition[3];

typedef struct sMarkerSetData {
    char szName[256];
    int32_t nMarkers;
    MarkerPosition* Markers; /* heap array of nMarkers positions */
} sMarkerSetData;

typedef struct sRigidBodyData {
    int32_t ID;
    float x, y, z;
    float qx, qy, qz, qw; /* scalar last */
    float TrackingError;
    int16_t TrackingFlags; /* bit 0: the pose is valid */
#ifdef __cplusplus
    sRigidBodyData() : ID(0), x(0), y(0), z(0), qx(0), qy(0), qz(0), qw(1), TrackingError(0), TrackingFlags(0) {}
#endif
} sRigidBodyData;

typedef struct sSkeletonData {
    int32_t skeletonID;
    int32_t nRigidBodies;
    sRigidBodyData* RigidBodies; /* heap array of the bones */
} sSkeletonData;

typedef struct sMarker {
    int32_t ID;
    float x, y, z;
    float size;
    int16_t MarkerFlags;
    float Residual;
} sMarker;

typedef struct sAssetData {
    int32_t assetID;
    int32_t nRigidBodies;
    sRigidBodyData* RigidBodies; /* heap array */
    int32_t nMarkers;
    sMarker* Markers; /* heap array */
} sAssetData;

typedef struct sChannelData {
    int32_t nFrames;
    float Values[MAX_CHANNEL_FRAMES];
} sChannelData;

typedef struct sForcePlateData {
    int32_t ID;
    int32_t nChannels;
    sChannelData Channels[MAX_CHANNELS];
} sForcePlateData;

typedef struct sDeviceData {
    int32_t ID;
    int32_t nChannels;
    sChannelData Channels[MAX_CHANNELS];
} sDeviceData;

typedef struct sFrameOfMocapData {
    int32_t iFrameNumber;
    int32_t nMarkerSets;
    sMarkerSetData MarkerSets[MAX_MARKER_SETS];
    int32_t nOtherMarkers;
    MarkerPosition* OtherMarkers; /* heap array */
    int32_t nRigidBodies;
    sRigidBodyData RigidBodies[MAX_RIGID_BODIES];
    int32_t nSkeletons;
    sSkeletonData Skeletons[MAX_SKELETONS];
    int32_t nAssets;
    sAssetData Assets[MAX_ASSETS];
    int32_t nLabeledMarkers;
    sMarker LabeledMarkers[MAX_LABELED_MARKERS];
    int32_t nForcePlates;
    sForcePlateData ForcePlates[MAX_FORCE_PLATES];
    int32_t nDevices;
    sDeviceData Devices[MAX_DEVICES];
    uint32_t Timecode;
    uint32_t TimecodeSubframe;
    double fFrameTimestamp;
    uint64_t CameraMidExposureTimestamp;
    uint64_t CameraDataReceivedTimestamp;
    uint64_t TransmitTimestamp;
    uint32_t PreciseTimeSeconds;
    uint32_t PreciseTimeFraction;
    int16_t FrameFlags;
#ifdef __cplusplus
    /* All counts 0, all pointers null, all text empty; rigid bodies at their defaults. */
    VORTAN_API sFrameOfMocapData();
#endif
} sFrameOfMocapData;

typedef enum DataDescriptors {
    Descriptor_MarkerSet = 0,
    Descriptor_RigidBody = 1,
    Descriptor_Skeleton = 2,
    Descriptor_ForcePlate = 3,
    Descriptor_Device = 4,
    Descriptor_Camera = 5,
    Descriptor_Asset = 6
} DataDescriptors;

typedef struct sMarkerSetDescription {
    char szName[256];
    int32_t nMarkers;
    char** szMarkerNames; /* nMarkers heap buffers of 256 characters */
} sMarkerSetDescription;

typedef struct sRigidBodyDescription {
    char szName[256];
    int32_t ID;
    int32_t ParentID;
    float OffsetX, OffsetY, OffsetZ;
    int32_t nMarkers;
    MarkerPosition* MarkerPositions; /* heap arrays of nMarkers entries; null when nMarkers is 0 */
    int32_t* MarkerLabels;
    char** szMarkerNames; /* null before protocol 4.0 */
} sRigidBodyDescription;

typedef struct sSkeletonDescription {
    char szName[256];
    int32_t skeletonID;
    int32_t nRigidBodies;
    sRigidBodyDescription RigidBodies[MAX_DESCRIPTION_BODIES];
} sSkeletonDescription;

typedef struct sForcePlateDescription {
    int32_t ID;
    char szSerialNumber[128];
    float Width, Length;
    float OriginX, OriginY, OriginZ;
    float CalibrationMatrix[12][12];
    float Corners[4][3];
    int32_t PlateType;
    int32_t ChannelDataType;
    int32_t nChannels;
    char szChannelNames[MAX_CHANNELS][256];
} sForcePlateDescription;

typedef struct sDeviceDescription {
    int32_t ID;
    char szName[128];
    char szSerialNumber[128];
    int32_t DeviceType;
    int32_t ChannelDataType;
    int32_t nChannels;
    char szChannelNames[MAX_CHANNELS][256];
} sDeviceDescription;

typedef struct sCameraDescription {
    char szName[256];
    float x, y, z;
    float qx, qy, qz, qw;
} sCameraDescription;

typedef struct sMarkerDescription {
    char szName[256];
    int32_t ID;
    float x, y, z;
    float size;
    int16_t MarkerFlags;
} sMarkerDescription;

typedef struct sAssetDescription {
    char szName[256];
    int32_t AssetType;
    int32_t AssetID;
    int32_t nRigidBodies;
    sRigidBodyDescription RigidBodies[MAX_DESCRIPTION_BODIES];
    int32_t nMarkers;
    sMarkerDescription Markers[MAX_ASSET_MARKERS];
} sAssetDescription;

typedef struct sDataDescription {
    int32_t type; /* a DataDescriptors value */
    void* Data;   /* the record of that type, or null when the entry was not decoded */
} sDataDescription;

typedef struct sDataDescriptions {
    int32_t nDataDescriptions;
    sDataDescription Descriptions[MAX_DESCRIPTIONS];
} sDataDescriptions;

#endif
