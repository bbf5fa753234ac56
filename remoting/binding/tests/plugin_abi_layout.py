#!/usr/bin/python3
"""Checks the native layout of the plugin C interface against a ctypes
declaration of the same records (packed, pointers at native width).

Usage: plugin_abi_layout.py LAYOUT_PROGRAM
The program prints "Record size N" and "Record.field offset N" lines; every
line must match what ctypes computes, and every record must be printed."""

import ctypes
import subprocess
import sys
from ctypes import c_double, c_int32, c_int64, c_uint8, c_uint32, c_uint64, c_void_p


class PluginPointerPayload(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("pointer", c_void_p),
        ("count", c_uint32),
    ]


class PluginVariantPayload(ctypes.Union):
    _pack_ = 1
    _fields_ = [
        ("boolean", c_uint8),
        ("signedValue", c_int64),
        ("unsignedValue", c_uint64),
        ("floatValue", c_double),
        ("data", PluginPointerPayload),
    ]


class PluginVariant(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("type", c_uint32),
        ("payload", PluginVariantPayload),
    ]


class PluginStructMember(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("name", c_void_p),
        ("value", PluginVariant),
        ("nameOwned", c_uint8),
    ]


class PluginValueResult(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("value", PluginVariant),
        ("errorText", c_void_p),
        ("errorOwned", c_uint8),
    ]


class PluginNamedValue(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("name", c_void_p),
        ("value", PluginVariant),
    ]


class PluginHeader(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("name", c_void_p),
        ("value", c_void_p),
    ]


class PluginCall(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("method", c_int32),
        ("path", c_void_p),
        ("arguments", c_void_p),
        ("argumentCount", c_uint32),
        ("userData", c_void_p),
        ("headers", c_void_p),
        ("headerCount", c_uint32),
        ("contentType", c_void_p),
        ("body", c_void_p),
        ("bodyLength", c_uint32),
        ("connectionId", c_uint32),
        ("methodText", c_void_p),
    ]


class PluginResponse(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("body", PluginVariant),
        ("errorText", c_void_p),
        ("errorOwned", c_uint8),
        ("hasFormat", c_uint8),
        ("format", c_int32),
        ("httpStatus", c_int32),
        ("contentType", c_void_p),
        ("headers", c_void_p),
        ("headerCount", c_uint32),
        ("readBody", c_void_p),
        ("closeBody", c_void_p),
        ("bodySize", c_uint64),
        ("bodyContext", c_void_p),
        ("release", c_void_p),
    ]


class PluginHttpRequest(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("method", c_int32),
        ("url", c_void_p),
        ("headers", c_void_p),
        ("headerCount", c_uint32),
        ("body", c_void_p),
        ("bodyLength", c_uint32),
        ("timeout", c_int32),
        ("followRedirects", c_uint8),
        ("completion", c_void_p),
        ("completionContext", c_void_p),
    ]


class PluginHttpResponse(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("result", c_int32),
        ("httpStatus", c_int32),
        ("headers", c_void_p),
        ("headerCount", c_uint32),
        ("body", c_void_p),
        ("bodyLength", c_uint32),
        ("release", c_void_p),
    ]


class PluginEvent(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("name", c_void_p),
        ("payload", PluginVariant),
        ("target", c_uint32),
    ]


class PluginEventDelivery(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("event", PluginEvent),
        ("context", c_void_p),
    ]


class PluginHostCallbacks(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("Request", c_void_p),
        ("HttpRequest", c_void_p),
        ("FireEvent", c_void_p),
        ("Subscribe", c_void_p),
        ("Unsubscribe", c_void_p),
        ("ScheduleJob", c_void_p),
        ("YieldToScheduler", c_void_p),
        ("BeginWait", c_void_p),
        ("EndWait", c_void_p),
        ("Log", c_void_p),
        ("TraceEvent", c_void_p),
        ("TracePhaseBegin", c_void_p),
        ("TracePhaseEnd", c_void_p),
        ("reserved", c_void_p),
        ("TraceSubscribe", c_void_p),
        ("TraceUnsubscribe", c_void_p),
        ("TraceEventFired", c_void_p),
        ("TraceLocalRequest", c_void_p),
        ("TraceLocalResponse", c_void_p),
        ("TraceProxyRequest", c_void_p),
        ("TraceProxyResponse", c_void_p),
        ("hostModule", c_void_p),
        ("hostBinding", c_void_p),
    ]


class PluginAllocationCounters(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("maxOutstandingBytes", c_uint64),
        ("maxOutstandingCount", c_uint64),
        ("allocatedBytes", c_uint64),
        ("allocatedCount", c_uint64),
        ("freedBytes", c_uint64),
        ("freedCount", c_uint64),
        ("reserved", c_uint64),
    ]


class PluginLifecycle(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("init", c_void_p),
        ("fini", c_void_p),
        ("getStats", c_void_p),
    ]


class PluginInterface(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("major", c_uint32),
        ("minor", c_uint32),
        ("patch", c_uint32),
        ("lifecycle", c_void_p),
        ("context", c_void_p),
        ("reserved", c_void_p),
        ("apiTable", c_void_p),
        ("callbacks", c_void_p),
        ("pluginId", c_uint32),
    ]


class PluginTypeRef(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("kind", c_uint32),
        ("elementKind", c_uint32),
        ("typeName", c_void_p),
    ]


class PluginArgumentRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("next", c_void_p),
        ("name", c_void_p),
        ("description", c_void_p),
        ("type", PluginTypeRef),
        ("optional", c_uint8),
    ]


class PluginArgumentLocation(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("next", c_void_p),
        ("location", c_int32),
    ]


class PluginIdentityList(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("next", c_void_p),
        ("names", c_void_p),
        ("count", c_uint32),
    ]


class PluginFunctionRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("next", c_void_p),
        ("reserved", c_uint32),
        ("userData", c_void_p),
        ("name", c_void_p),
        ("nameSpace", c_void_p),
        ("arguments", c_void_p),
        ("argumentCount", c_uint32),
        ("returnType", PluginTypeRef),
        ("description", c_void_p),
        ("usage", c_void_p),
        ("threadSafe", c_uint8),
        ("asyncTypeName", c_void_p),
        ("tags", c_void_p),
        ("tagCount", c_uint32),
        ("handler", c_void_p),
        ("argumentLocations", c_void_p),
        ("path", c_void_p),
        ("method", c_int32),
        ("privilege", c_uint8),
        ("identityLists", c_void_p),
        ("identityListCount", c_uint32),
        ("methodText", c_void_p),
    ]


class PluginFieldRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("next", c_void_p),
        ("name", c_void_p),
        ("description", c_void_p),
        ("offset", c_int32),
        ("type", PluginTypeRef),
        ("optional", c_uint8),
    ]


class PluginEnumeratorRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("next", c_void_p),
        ("name", c_void_p),
        ("description", c_void_p),
        ("value", c_int32),
    ]


class PluginTypeRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("next", c_void_p),
        ("name", c_void_p),
        ("nameSpace", c_void_p),
        ("size", c_int32),
        ("description", c_void_p),
        ("tags", c_void_p),
        ("tagCount", c_uint32),
        ("fields", c_void_p),
        ("enumerators", c_void_p),
        ("memberCount", c_uint32),
    ]


class PluginEventRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("next", c_void_p),
        ("name", c_void_p),
        ("nameSpace", c_void_p),
        ("payloadTypeName", c_void_p),
        ("description", c_void_p),
        ("tags", c_void_p),
        ("tagCount", c_uint32),
    ]


class PluginApiTable(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("functions", c_void_p),
        ("functionCount", c_uint32),
        ("types", c_void_p),
        ("typeCount", c_uint32),
        ("events", c_void_p),
        ("eventCount", c_uint32),
    ]


RECORDS = [PluginPointerPayload, PluginVariantPayload, PluginVariant, PluginStructMember, PluginValueResult, PluginNamedValue, PluginHeader, PluginCall, PluginResponse, PluginHttpRequest, PluginHttpResponse, PluginEvent, PluginEventDelivery, PluginHostCallbacks, PluginAllocationCounters, PluginLifecycle, PluginInterface, PluginTypeRef, PluginArgumentRecord, PluginArgumentLocation, PluginIdentityList, PluginFunctionRecord, PluginFieldRecord, PluginEnumeratorRecord, PluginTypeRecord, PluginEventRecord, PluginApiTable]


def expected_lines():
    lines = []
    for record in RECORDS:
        lines.append(f"{record.__name__} size {ctypes.sizeof(record)}")
        for field, _ in record._fields_:
            lines.append(f"{record.__name__}.{field} offset {getattr(record, field).offset}")
    return lines


def main():
    printed = subprocess.run([sys.argv[1]], check=True, capture_output=True,
                             text=True, timeout=30).stdout.splitlines()
    expected = expected_lines()
    if printed == expected:
        print(f"{len(expected)} sizes and offsets agree")
        return 0
    for got, want in zip(printed, expected):
        if got != want:
            print(f"native: {got!r}, ctypes: {want!r}")
    if len(printed) != len(expected):
        print(f"native printed {len(printed)} lines, ctypes {len(expected)}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
