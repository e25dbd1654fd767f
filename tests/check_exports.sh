#!/bin/sh
# Fails when the shared library exports a symbol of ours that is not one of the public
# surfaces named below, or lacks one of the named functions: a new public function is added
# here, and an internal one that leaks is caught. Instances of standard-library templates
# that an unoptimised build leaves out of line are the standard library's, not ours.
set -eu
library=$1

c_functions='
  Vortan_GetVersion Vortan_ErrorCodeString Vortan_SetLogCallback Vortan_DecodeID Vortan_DecodeTimecode Vortan_TimecodeStringify
  Vortan_CopyFrame Vortan_FreeFrame Vortan_FreeDescriptions
  Vortan_Client_Create Vortan_Client_Destroy Vortan_Client_Connect Vortan_Client_Disconnect
  Vortan_Client_SetFrameReceivedCallback Vortan_Client_SetFrameCallback Vortan_Client_SetRawPacketCallback
  Vortan_Client_Request Vortan_Client_GetServerDescription Vortan_Client_GetDataDescriptionList
  Vortan_Client_SecondsSinceHostTimestamp Vortan_Client_GetPredictedRigidBodyPose
  Vortan_Client_GetStatistics Vortan_Client_GetConnectionState Vortan_Client_SetStallTimeout
  Vortan_Client_SetConnectionStateCallback
  Vortan_BroadcastServerDiscovery Vortan_CreateAsyncServerDiscovery Vortan_FreeAsyncServerDiscovery
  Vortan_Frame_GetTransmitTimestamp Vortan_Frame_GetCameraDataReceivedTimestamp
  Vortan_Frame_GetCameraMidExposureTimestamp Vortan_Frame_GetTimecode Vortan_Frame_GetRigidBodyCount
  Vortan_Frame_GetRigidBody Vortan_Frame_GetLabeledMarkerCount Vortan_Frame_GetLabeledMarker
  Vortan_Frame_GetSkeletonCount Vortan_Frame_Skeleton_GetId Vortan_Frame_Skeleton_GetRigidBodyCount
  Vortan_Frame_Skeleton_GetRigidBody
  Eul_ Eul_ToQuat Eul_ToHMatrix Eul_FromHMatrix Eul_FromQuat'
# The functions of VortanHelper.h; the namespace's other functions are the library's own.
helper_functions='
  SetErrorMsgHandlerFunc VortanVersion CopyFrame FreeFrame FreeDescriptions DecodeTimecode TimecodeStringify
  DecodeID QuatToEuler'
# Every member of these.
classes='VortanClient VortanServerDiscovery'

alternatives() { echo $1 | tr ' ' '|'; }
c_names=$(alternatives "$c_functions")
helper_names=$(alternatives "$helper_functions")
class_names=$(alternatives "$classes")

exported=$(nm -D --defined-only "$library" | awk '$2 ~ /[TtWwDdBbRrVvu]/ {print $3}' | c++filt)

unexpected=$(echo "$exported" \
  | grep -v -E "^($c_names)\$" \
  | grep -v -E "^VortanHelper::($helper_names)\(" \
  | grep -v -E "^($class_names)::" \
  | grep -v -E "^(typeinfo|vtable|typeinfo name) for ($class_names)\$" \
  | grep -v -E '^sFrameOfMocapData::sFrameOfMocapData\(\)$' \
  | grep -v -E '^_(init|fini|edata|end|_bss_start)$' \
  | grep -v -E '^(void |bool |char |int |unsigned |long )?(std::|__gnu_cxx::)' || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exported symbols:"
  echo "$unexpected"
  exit 1
fi

missing=""
for name in $c_functions; do
  echo "$exported" | grep -q -x -F "$name" || missing="$missing $name"
done
for name in $helper_functions; do
  echo "$exported" | grep -q -F "VortanHelper::$name(" || missing="$missing VortanHelper::$name"
done
if [ -n "$missing" ]; then
  echo "public functions not exported:$missing"
  exit 1
fi
echo "exported symbols: $(echo "$exported" | wc -l), all public"
