# The exported interface's function names, as the interface defines them,
# against the functions the public headers declare (and so the library
# exports): run with -DHEADERS=<headers>; fails on a missing or an extra
# declaration. The list grows with each family of the interface.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/qxbt_exports.cmake)

set(adapter_family
  QXBT_GetBtVersion QXBT_Init QXBT_Deinit QXBT_SetAddr QXBT_GetAddr QXBT_Enable QXBT_Disable
  QXBT_GetLocalDeviceInfo QXBT_GetPairedDeviceInfo QXBT_SetLocalDeviceName QXBT_SetScanMode
  QXBT_SetInquiryTimeout QXBT_GetInquiryTimeout QXBT_InquiryDevice QXBT_PairReply QXBT_SspReply
  QXBT_PairRemoteDevice QXBT_ConnectProfile QXBT_DisconnectProfile QXBT_ForceConnectProfile
  QXBT_SetPairedDeviceNum QXBT_GetPairedDeviceNum QXBT_IsPaired QXBT_DeletePairedDevice
  QXBT_DeletePairedDeviceData QXBT_SetAutoReconnection QXBT_GetAutoReconnection
  QXBT_SetLinklossReconnection QXBT_GetLinklossReconnection QXBT_SetAutoReconnectionPeriod
  QXBT_GetAutoReconnectionPeriod QXBT_SetAutoReconnectionMode QXBT_SetPairedDeviceSoft QXBT_SetSSPMode
  QXBT_SetShowLog QXBT_SetAudioDevice QXBT_SetA2DPDevice QXBT_SetRingDevice QXBT_GetA2DPDevice
  QXBT_GetRingDevice QXBT_SetRingPath QXBT_GetRingPath QXBT_SetLocalDeviceProfile
  QXBT_SetRemoteDeviceProfile QXBT_GetRemoteDeviceProfile QXBT_GetRemoteDeviceSupport QXBT_SetDumpHci
  QXBT_GetConnectedRemoteAddr QXBT_SetTestMode QXBT_SetBrEdrTestMode QXBT_SetBleTestMode QXBT_UpdateRssi
  QXBT_HFP_SetCallAutoReaction QXBT_HFP_GetCallAutoReaction QXBT_HFP_SetCallAutoReactionTime
  QXBT_HFP_GetCallAutoReactionTime QXBT_EIR_UUID_Register QXBT_EIR_UUID_Unregister)

list(LENGTH adapter_family n)
if(NOT n EQUAL 58)
  message(FATAL_ERROR "the adapter family has 58 functions, the list here ${n}")
endif()
set(expected ${adapter_family})
list(SORT expected)

qxbt_header_functions(declared ${HEADERS})
set(missing ${expected})
list(REMOVE_ITEM missing ${declared} "")
set(extra ${declared})
list(REMOVE_ITEM extra ${expected} "")
if(missing)
  message(FATAL_ERROR "not declared in the public headers: ${missing}")
endif()
if(extra)
  message(FATAL_ERROR "declared in the public headers but not part of the interface: ${extra}")
endif()
message(STATUS "${n} interface functions, all declared, nothing else")
