// Conversions between the layer's opaque wait handle and a Windows HANDLE.
#pragma once

#include <windows.h>

#include "platform/wait.h"

namespace varnel::platform::win32 {

inline HANDLE to_handle(NativeWaitHandle handle) { return reinterpret_cast<HANDLE>(handle); }
inline NativeWaitHandle from_handle(HANDLE handle) { return reinterpret_cast<NativeWaitHandle>(handle); }

}  // namespace varnel::platform::win32
