/*
 * Reads and writes REG_DWORD values under HKEY_LOCAL_MACHINE and returns the Win32 status of the
 * first registry call that fails. Each failure logs a line with the subkey, the value name and the
 * call. Reading opens the key with the query right only. Writing creates any missing keys on the
 * path as non-volatile keys, then sets a REG_DWORD.
 */
#include "modes/Registry.h"

#include "modes/Log.h"
#include "platform/handles.h"

LSTATUS GetRegKeyDwordValue(const wchar_t* subKey, const wchar_t* valueName, DWORD* value) {
  UniqueKey key;
  // The right to query alone: the idle watcher runs as LocalService, which may read the
  // service's keys but not open them for writing.
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_QUERY_VALUE, key.put());
  if (status != ERROR_SUCCESS) {
    // On failure the caller's *value is logged unchanged, because nothing has been read into it
    // yet.
    LogInfo(L"GetRegKeyDwordValue:RegOpenKeyEx SubKey - %s, value- %s, dwValue- %d,Error - %x", subKey, valueName,
            *value, GetLastError());
    return status;
  }
  DWORD type = 0;
  DWORD size = sizeof(DWORD);
  // The value's type is not checked and the buffer is four bytes. Shorter data of any type
  // overwrites only its own leading bytes: 0x11 0x22 over 0xAABBCCDD gives 0xAABB2211. Longer data
  // fails with ERROR_MORE_DATA.
  status = RegQueryValueExW(key.get(), valueName, NULL, &type, reinterpret_cast<LPBYTE>(value), &size);
  if (status != ERROR_SUCCESS) {
    LogInfo(L"GetRegKeyDwordValue:RegQueryValueEx SubKey - %s, value- %s, dwValue- %d,Error - %x", subKey,
            valueName, *value, GetLastError());
    return status;
  }
  return ERROR_SUCCESS;
}

LSTATUS SetRegKeyDwordValue(const wchar_t* subKey, const wchar_t* valueName, DWORD value) {
  UniqueKey key;
  DWORD disposition = 0;
  // Asking for KEY_ALL_ACCESS makes this fail on a key that grants only reading, so such a key is
  // left as it was.
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                   NULL, key.put(), &disposition);
  if (status != ERROR_SUCCESS) {
    LogInfo(L"SetRegKeyDwordValue:RegCreateKeyEx SubKey - %s, value- %s, dwValue- %d,Error - %x", subKey, valueName,
            value, GetLastError());
    return status;
  }
  status = RegSetValueExW(key.get(), valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  if (status != ERROR_SUCCESS) {
    LogInfo(L"SetRegKeyDwordValue:RegSetValueEx SubKey - %s, value- %s, dwValue- %d,Error - %x", subKey, valueName,
            value, GetLastError());
    return status;
  }
  return ERROR_SUCCESS;
}
