/** @file
 * Records of decoded frames and data descriptions. Valid C and C++.
 *
 * Values are as the server sends them: positions and sizes in the server's length unit and
 * coordinate frame, orientations as quaternions x, y, z, w (scalar last) in that frame, host
 * timestamps in ticks of the server's clock (sServerDescription::HostClockFrequency per
 * second). The library converts none of them.
 *
 * Every count says how many leading elements of its array are valid; elements beyond it
 * are stale. Text fields are NUL-terminated. A frame owns the heap arrays its members point
 * to, slot by slot: a slot beyond the current count may still hold an array that the next
 * decode reaching that slot reuses or replaces.
 *
 * Who owns what: a frame handed to the frame callback, or returned by a frame request, is the
 * client's; a copy made with Vortan_CopyFrame() is the application's, which releases its
 * arrays with Vortan_FreeFrame(). A description list is the caller's, released whole with
 * Vortan_FreeDescriptions(), never by hand. */
#ifndef VORTAN_DATA_MODEL_H
#define VORTAN_DATA_MODEL_H

#include <stdint.h>

#include "VortanTypes.h"

/** Capacity of sFrameOfMocapData::MarkerSets. */
#define MAX_MARKER_SETS 1000
/** Capacity of sFrameOfMocapData::RigidBodies. */
#define MAX_RIGID_BODIES 1000
/** Capacity of sFrameOfMocapData::Skeletons. */
#define MAX_SKELETONS 100
/** Capacity of sFrameOfMocapData::Assets. */
#define MAX_ASSETS 1000
/** Capacity of sFrameOfMocapData::LabeledMarkers. */
#define MAX_LABELED_MARKERS 1000
/** Capacity of sFrameOfMocapData::ForcePlates. */
#define MAX_FORCE_PLATES 32
/** Capacity of sFrameOfMocapData::Devices. */
#define MAX_DEVICES 32
/** Analog channels of one force plate or device, in frames and in descriptions. */
#define MAX_CHANNELS 32
/** Values of one analog channel in one frame. */
#define MAX_CHANNEL_FRAMES 30
/** Capacity of sDataDescriptions::Descriptions. */
#define MAX_DESCRIPTIONS 2000
/** Rigid bodies of one skeleton or asset description. */
#define MAX_DESCRIPTION_BODIES 200
/** Markers of one asset description. */
#define MAX_ASSET_MARKERS 200
/** Markers a rigid body may carry in frames of protocol 1.x and 2.x. */
#define MAX_LEGACY_BODY_MARKERS 20

/** x, y, z of one position, in the server's length unit. */
typedef float MarkerPosition[3];

/** A named set of marker positions. */
typedef struct sMarkerSetData {
    char szName[256];        /**< The set's name. */
    int32_t nMarkers;        /**< Positions in Markers. */
    MarkerPosition* Markers; /**< Heap array of nMarkers positions, owned by the frame. */
} sMarkerSetData;

/** One rigid body's pose: position and orientation in the server's coordinate frame. */
typedef struct sRigidBodyData {
    int32_t ID; /**< The body's identifier, as in its description. */
    /** Position, in the server's length unit. @{ */
    float x, y, z;
    /** @} */
    /** Orientation quaternion, scalar last. @{ */
    float qx, qy, qz, qw;
    /** @} */
    float TrackingError;   /**< The error the server reports for the body, as sent (0 in predictions). */
    int16_t TrackingFlags; /**< Bit 0: the pose is valid (tracked in this frame, or predicted); the others as sent. */
#ifdef __cplusplus
    /** Identifier 0 at the origin, with the identity orientation (0, 0, 0, 1), untracked. */
    sRigidBodyData() : ID(0), x(0), y(0), z(0), qx(0), qy(0), qz(0), qw(1), TrackingError(0), TrackingFlags(0) {}
#endif
} sRigidBodyData;

/** One skeleton: its bones as rigid bodies. */
typedef struct sSkeletonData {
    int32_t skeletonID;          /**< The skeleton's identifier, as in its description. */
    int32_t nRigidBodies;        /**< Bones in RigidBodies. */
    sRigidBodyData* RigidBodies; /**< Heap array of the bones, owned by the frame. */
} sSkeletonData;

/** One marker: a labeled marker of a frame, or a marker of an asset. */
typedef struct sMarker {
    int32_t ID; /**< The marker's identifier. */
    /** Position, in the server's length unit. @{ */
    float x, y, z;
    /** @} */
    float size;          /**< The marker's size, in the server's length unit. */
    int16_t MarkerFlags; /**< Flags as sent; the library gives no bit a meaning. */
    float Residual;      /**< The residual the server reports, as sent (protocol 3.0 and later). */
} sMarker;

/** One asset: its rigid bodies and markers. */
typedef struct sAssetData {
    int32_t assetID;             /**< The asset's identifier, as in its description. */
    int32_t nRigidBodies;        /**< Bodies in RigidBodies. */
    sRigidBodyData* RigidBodies; /**< Heap array of the bodies, owned by the frame. */
    int32_t nMarkers;            /**< Markers in Markers. */
    sMarker* Markers;            /**< Heap array of the markers, owned by the frame. */
} sAssetData;

/** The samples of one analog channel in one frame. */
typedef struct sChannelData {
    int32_t nFrames;                  /**< Samples in Values. */
    float Values[MAX_CHANNEL_FRAMES]; /**< The samples, in the unit the server sends. */
} sChannelData;

/** The channels of one force plate in one frame. */
typedef struct sForcePlateData {
    int32_t ID;                          /**< The plate's identifier, as in its description. */
    int32_t nChannels;                   /**< Channels in Channels. */
    sChannelData Channels[MAX_CHANNELS]; /**< The channels, in the order of the description's names. */
} sForcePlateData;

/** The channels of one analog device in one frame. */
typedef struct sDeviceData {
    int32_t ID;                          /**< The device's identifier, as in its description. */
    int32_t nChannels;                   /**< Channels in Channels. */
    sChannelData Channels[MAX_CHANNELS]; /**< The channels, in the order of the description's names. */
} sDeviceData;

/** One frame of motion-capture data. Which members a protocol version sends differs; those it
 * does not send keep what they held. A record is large (over 600 KB), so keep it off the
 * stack. */
typedef struct sFrameOfMocapData {
    int32_t iFrameNumber;                          /**< The server's frame number. */
    int32_t nMarkerSets;                           /**< Valid entries of MarkerSets. */
    sMarkerSetData MarkerSets[MAX_MARKER_SETS];    /**< The marker sets. */
    int32_t nOtherMarkers;                         /**< Positions in OtherMarkers. */
    MarkerPosition* OtherMarkers;                  /**< Heap array of the markers in no set, owned by the frame. */
    int32_t nRigidBodies;                          /**< Valid entries of RigidBodies. */
    sRigidBodyData RigidBodies[MAX_RIGID_BODIES];  /**< The rigid bodies (not the bones of skeletons). */
    int32_t nSkeletons;                            /**< Valid entries of Skeletons. */
    sSkeletonData Skeletons[MAX_SKELETONS];        /**< The skeletons (protocol 2.1 and later). */
    int32_t nAssets;                               /**< Valid entries of Assets. */
    sAssetData Assets[MAX_ASSETS];                 /**< The assets (protocol 4.1 and later). */
    int32_t nLabeledMarkers;                       /**< Valid entries of LabeledMarkers. */
    sMarker LabeledMarkers[MAX_LABELED_MARKERS];   /**< The labeled markers (protocol 2.3 and later). */
    int32_t nForcePlates;                          /**< Valid entries of ForcePlates. */
    sForcePlateData ForcePlates[MAX_FORCE_PLATES]; /**< The force plates (protocol 2.9 and later). */
    int32_t nDevices;                              /**< Valid entries of Devices. */
    sDeviceData Devices[MAX_DEVICES];              /**< The analog devices (protocol 3.0 and later). */
    /** Packed timecode: hours, minutes, seconds, frames, one byte each from the top (see
     * Vortan_DecodeTimecode()). A frame whose timecode is 0 reports its payload length here. */
    uint32_t Timecode;
    uint32_t TimecodeSubframe; /**< The timecode's subframe. */
    double
        fFrameTimestamp; /**< The server's timestamp of the frame in seconds, as sent (a float before protocol 2.7). */
    /** Host clock ticks at the middle of the cameras' exposure; 0 when the server does not
     * provide it (protocol 3.0 and later). */
    uint64_t CameraMidExposureTimestamp;
    /** Host clock ticks when the server received the camera data (protocol 3.0 and later). */
    uint64_t CameraDataReceivedTimestamp;
    /** Host clock ticks when the server sent the frame (protocol 3.0 and later). */
    uint64_t TransmitTimestamp;
    uint32_t PreciseTimeSeconds;  /**< First word of the time pair of protocol 4.1, uninterpreted. */
    uint32_t PreciseTimeFraction; /**< Second word of that pair, uninterpreted. */
    int16_t FrameFlags;           /**< The frame's flags, as sent; the library gives no bit a meaning. */
#ifdef __cplusplus
    /** All counts 0, all pointers null, all text empty; rigid bodies at their defaults. */
    VORTAN_API sFrameOfMocapData();
#endif
} sFrameOfMocapData;

/** The kinds of data description: sDataDescription::type. */
typedef enum DataDescriptors {
    Descriptor_MarkerSet = 0,  /**< An sMarkerSetDescription. */
    Descriptor_RigidBody = 1,  /**< An sRigidBodyDescription. */
    Descriptor_Skeleton = 2,   /**< An sSkeletonDescription. */
    Descriptor_ForcePlate = 3, /**< An sForcePlateDescription. */
    Descriptor_Device = 4,     /**< An sDeviceDescription. */
    Descriptor_Camera = 5,     /**< An sCameraDescription. */
    Descriptor_Asset = 6       /**< An sAssetDescription. */
} DataDescriptors;

/** A marker set's name and the names of its markers. */
typedef struct sMarkerSetDescription {
    char szName[256];     /**< The set's name. */
    int32_t nMarkers;     /**< Names in szMarkerNames. */
    char** szMarkerNames; /**< nMarkers heap buffers of 256 characters. */
} sMarkerSetDescription;

/** A rigid body: its place in a hierarchy and its markers. */
typedef struct sRigidBodyDescription {
    char szName[256]; /**< The body's name; empty before protocol 2.0. */
    int32_t ID;       /**< The identifier its frames carry. */
    int32_t ParentID; /**< The parent body's ID. */
    /** Offset from the parent, in the server's length unit. @{ */
    float OffsetX, OffsetY, OffsetZ;
    /** @} */
    int32_t nMarkers;                /**< Entries of the three marker arrays; 0 before protocol 3.0. */
    MarkerPosition* MarkerPositions; /**< Heap array of the marker positions; null when nMarkers is 0. */
    int32_t* MarkerLabels;           /**< Heap array of one label per marker; null when nMarkers is 0. */
    char** szMarkerNames;            /**< Heap array of nMarkers names of 256 characters; null before protocol 4.0. */
} sRigidBodyDescription;

/** A skeleton and its bones. */
typedef struct sSkeletonDescription {
    char szName[256];                                          /**< The skeleton's name. */
    int32_t skeletonID;                                        /**< The identifier its frames carry. */
    int32_t nRigidBodies;                                      /**< Bones in RigidBodies. */
    sRigidBodyDescription RigidBodies[MAX_DESCRIPTION_BODIES]; /**< The bones. */
} sSkeletonDescription;

/** A force plate: its geometry, calibration and channels. */
typedef struct sForcePlateDescription {
    int32_t ID;               /**< The identifier its frames carry. */
    char szSerialNumber[128]; /**< The plate's serial text. */
    /** Width and length, in the server's length unit. @{ */
    float Width, Length;
    /** @} */
    /** The plate's origin, in the server's length unit. @{ */
    float OriginX, OriginY, OriginZ;
    /** @} */
    float CalibrationMatrix[12][12];        /**< The calibration matrix, as sent. */
    float Corners[4][3];                    /**< The four corners, x, y, z each. */
    int32_t PlateType;                      /**< The plate's type code, as sent. */
    int32_t ChannelDataType;                /**< The channels' data type code, as sent. */
    int32_t nChannels;                      /**< Names in szChannelNames. */
    char szChannelNames[MAX_CHANNELS][256]; /**< The channels' names. */
} sForcePlateDescription;

/** An analog device and its channels. */
typedef struct sDeviceDescription {
    int32_t ID;                             /**< The identifier its frames carry. */
    char szName[128];                       /**< The device's name. */
    char szSerialNumber[128];               /**< The device's serial text. */
    int32_t DeviceType;                     /**< The device's type code, as sent. */
    int32_t ChannelDataType;                /**< The channels' data type code, as sent. */
    int32_t nChannels;                      /**< Names in szChannelNames. */
    char szChannelNames[MAX_CHANNELS][256]; /**< The channels' names. */
} sDeviceDescription;

/** A camera and its pose in the server's coordinate frame. */
typedef struct sCameraDescription {
    char szName[256]; /**< The camera's name. */
    /** Position, in the server's length unit. @{ */
    float x, y, z;
    /** @} */
    /** Orientation quaternion, scalar last. @{ */
    float qx, qy, qz, qw;
    /** @} */
} sCameraDescription;

/** One marker of an asset. */
typedef struct sMarkerDescription {
    char szName[256]; /**< The marker's name. */
    int32_t ID;       /**< The marker's identifier. */
    /** Position, in the server's length unit. @{ */
    float x, y, z;
    /** @} */
    float size;          /**< The marker's size, in the server's length unit. */
    int16_t MarkerFlags; /**< Flags as sent. */
} sMarkerDescription;

/** An asset: its rigid bodies and markers. */
typedef struct sAssetDescription {
    char szName[256];                                          /**< The asset's name. */
    int32_t AssetType;                                         /**< The asset's type code, as sent. */
    int32_t AssetID;                                           /**< The identifier its frames carry. */
    int32_t nRigidBodies;                                      /**< Bodies in RigidBodies. */
    sRigidBodyDescription RigidBodies[MAX_DESCRIPTION_BODIES]; /**< The bodies. */
    int32_t nMarkers;                                          /**< Markers in Markers. */
    sMarkerDescription Markers[MAX_ASSET_MARKERS];             /**< The markers. */
} sAssetDescription;

/** One entry of a description list. */
typedef struct sDataDescription {
    int32_t type; /**< A DataDescriptors value, or another one the server sent. */
    void* Data;   /**< The record of that type, or null when the entry was not decoded. */
} sDataDescription;

/** A list of the server's data descriptions, as a description request returns it. The list
 * and everything it points to belong to the caller, who releases them at once with
 * Vortan_FreeDescriptions(). */
typedef struct sDataDescriptions {
    int32_t nDataDescriptions;                       /**< Valid entries of Descriptions. */
    sDataDescription Descriptions[MAX_DESCRIPTIONS]; /**< The descriptions, in the server's order. */
} sDataDescriptions;

#endif
