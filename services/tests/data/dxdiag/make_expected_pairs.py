#!/usr/bin/python3
"""Writes the (key, value) pairs that the record serialisation must give for
windows.json read with every section (0x7FF): one "key\tvalue" line each.

The key lists and their order are written out here on their own; only the
text widths (where the reader cuts a text) come from services/DxDiagRecords.h.
Run from the repository root; prints to standard output."""
import json
import re
import sys

HERE = "services/tests/data/dxdiag/"

A = """mOSMajorVersion mOSMinorVersion mOSBuildNumber mOSPlatformID mDirectXVersionMajor
mDirectXVersionMinor mDirectXVersionLetter mDebug mNECPC98 mullPhysicalMemory mullUsedPageFile
mullAvailPageFile mNetMeetingRunning mIsD3D8DebugRuntimeAvailable mIsD3DDebugRuntime
mIsDInput8DebugRuntimeAvailable mIsDInput8DebugRuntime mIsDMusicDebugRuntimeAvailable
mIsDMusicDebugRuntime mIsDDrawDebugRuntime mIsDPlayDebugRuntime mIsDSoundDebugRuntime
mD3DDebugLevel mDDrawDebugLevel mDIDebugLevel mDMusicDebugLevel mDPlayDebugLevel
mDSoundDebugLevel mDShowDebugLevel mWindowsDir mBuildLab mDxDiagVersion mSetupParamEnglish
mProcessorEnglish mSystemManufacturerEnglish mSystemModelEnglish mBIOSEnglish
mPhysicalMemoryEnglish mCSDVersion mDirectXVersionEnglish mDirectXVersionLongEnglish
mMachineNameLocalized mOSLocalized mOSExLocalized mOSExLongLocalized mLanguagesLocalized
mPageFileLocalized mTimeLocalized mMachineNameEnglish mOSEnglish mOSExEnglish mOSExLongEnglish
mLanguagesEnglish mPageFileEnglish mTimeEnglish""".split()
B = """mDisplayMemoryEnglish mDescription mDriverVersion mDeviceName mKeyDeviceID mKeyDeviceKey
mManufacturer mChipType mDACType mRevision mDisplayMemoryLocalized mDisplayModeLocalized
mDisplayModeEnglish mWidth mHeight mBpp mRefreshRate mMonitorName mMonitorMaxRes mDriverName
mDriverAttributes mDriverLanguageEnglish mDriverLanguageLocalized mDriverDateEnglish
mDriverDateLocalized mDriverSize mMiniVdd mMiniVddDateLocalized mMiniVddDateEnglish mMiniVddSize
mVdd mCanRenderWindow mDriverBeta mDriverDebug mDriverSigned mDriverSignedValid
mDeviceIdentifier mDriverSignDate mDDIVersion mDDIVersionEnglish mDDIVersionLocalized mAdapter
mVendorId mDeviceId mSubSysId mRevisionId mWHQLLevel mNoHardware mDDAccelerationEnabled
m3DAccelerationExists m3DAccelerationEnabled mAGPEnabled mAGPExists mAGPExistenceValid
mDXVAModes mDDStatusLocalized mDDStatusEnglish mD3DStatusLocalized mD3DStatusEnglish
mAGPStatusLocalized mAGPStatusEnglish mNotesLocalized mNotesEnglish mRegHelpText
mTestResultDDLocalized mTestResultDDEnglish mTestResultD3D7Localized mTestResultD3D7English
mTestResultD3D8Localized mTestResultD3D8English mTestResultD3D9Localized
mTestResultD3D9English""".split()
C = """szD3DInputFormat szD3DOutputFormat szGuid szCaps dwNumPreviousOutputFrames
dwNumForwardRefSamples dwNumBackwardRefSamples""".split()
D = """mDevnode mGuidDeviceID mHardwareID mRegKey mManufacturerID mProductID mDescription
mDriverName mDriverPath mDriverVersion mDriverLanguageEnglish mDriverLanguageLocalized
mDriverAttributes mDriverDateEnglish mDriverDateLocalized mOtherDrivers mProvider mType
mNumBytes mDriverBeta mDriverDebug mDriverSigned mDriverSignedValid mAccelerationLevel
mDefaultSoundPlayback mDefaultVoicePlayback mVoiceManager mEAX20Listener mEAX20Source
mI3DL2Listener mI3DL2Source mZoomFX mFlags mMinSecondarySampleRate mMaxSecondarySampleRate
mPrimaryBuffers mMaxHwMixingAllBuffers mMaxHwMixingStaticBuffers mMaxHwMixingStreamingBuffers
mFreeHwMixingAllBuffers mFreeHwMixingStaticBuffers mFreeHwMixingStreamingBuffers
mMaxHw3DAllBuffers mMaxHw3DStaticBuffers mMaxHw3DStreamingBuffers mFreeHw3DAllBuffers
mFreeHw3DStaticBuffers mFreeHw3DStreamingBuffers mTotalHwMemBytes mFreeHwMemBytes
mMaxContigFreeHwMemBytes mUnlockTransferRateHwBuffers mPlayCpuOverheadSwBuffers
mNotesLocalized mNotesEnglish mRegHelpText mTestResultLocalized mTestResultEnglish""".split()
E = """mDescription mGuidDeviceID mDriverName mDriverPath mDriverVersion mDriverLanguageEnglish
mDriverLanguageLocalized mDriverAttributes mDriverDateEnglish mDriverDateLocalized mNumBytes
mDriverBeta mDriverDebug mDefaultSoundRecording mDefaultVoiceRecording mFlags
mFormats""".split()
F = """mDMusicInstalled mGMFilePath mGMFileVersion mAccelerationEnabled mAccelerationExists
mNotesLocalized mNotesEnglish mRegHelpText mTestResultLocalized mTestResultEnglish""".split()
G = """mGuid mSoftware mKernelMode mUsesDLS mExternal mMaxAudioChannels mMaxChannelGroups
mDefaultPort mOutputPort mDescription""".split()
H = """mInstanceName mAttached mJoystickID mVendorID mProductID mDevType mFFDriverName
mFFDriverDateEnglish mFFDriverVersion mFFDriverSize""".split()
I = """mNetworkNotesLocalized mNetworkNotesEnglish mTestResultLocalized mTestResultEnglish
mRegHelpText mVoiceWizardFullDuplexTestLocalized mVoiceWizardHalfDuplexTestLocalized
mVoiceWizardMicTestLocalized mVoiceWizardFullDuplexTestEnglish
mVoiceWizardHalfDuplexTestEnglish mVoiceWizardMicTestEnglish""".split()
J = """mNameLocalized mNameEnglish mGuid mFile mPath mVersionLocalized mVersionEnglish mRegistryOK
mProblem mFileMissing mInstalled mDXVer""".split()
K = """mName mGuid mExeFile mExePath mExeVersionLocalized mExeVersionEnglish mLauncherFile
mLauncherPath mLauncherVersionLocalized mLauncherVersionEnglish mRegistryOK mProblem
mFileMissing mDXVer""".split()
L = "mName mGuid mDescription mFlags mMaxBitsPerSecond".split()
M = "mAdapterName mSPNameEnglish mSPNameLocalized mGuid mFlags".split()
N = """mName mVersion mClsidFilter mFileName mFileVersion mCatName mClsidCat mInputs mOutputs
mMerit""".split()
O = "mDriveLetter mFreeSpace mMaxSpace mFileSystem mModel mPNPDeviceID mHardDriveIndex".split()
FILE = """mPath mName mVersion mLanguageEnglish mLanguageLocalized mFileTimeHigh mFileTimeLow
mDatestampEnglish mDatestampLocalized mAttributes mNumBytes mExists mBeta mDebug mObsolete
mProblem""".split()
# The number keys of list B (a display read from the video controllers
# alone leaves them 0).
B_NUMBERS = set("""mWidth mHeight mBpp mRefreshRate mDDIVersion mAdapter mWHQLLevel mDriverSize
mMiniVddSize mCanRenderWindow mDriverBeta mDriverDebug mDriverSigned mDriverSignedValid mNoHardware
mDDAccelerationEnabled m3DAccelerationExists m3DAccelerationEnabled mAGPEnabled mAGPExists
mAGPExistenceValid""".split())
DEVICE = """mProductID mDescription mLocation mMatchingDeviceId mUpperFilters mService mLowerFilters
mOEMData mFlags1 mFlags2""".split()


def text_widths():
    """Width of each text member per record macro, from the record header."""
    header = open("services/DxDiagRecords.h").read()
    widths = {}
    for macro, body in re.findall(r"#define (KEST_DX_\w+)\(X\)((?:.*\\\n)*.*)", header):
        widths[macro] = {name: int(n) for _, name, n in
                         re.findall(r"X\((sz|clsid), (\w+), (\d+)\)", body)}
    return widths


WIDTHS = text_widths()


class Record:
    """A record as the reader leaves it: property values by key, cut texts."""

    def __init__(self, macro, props=None):
        # A deinterlace capability (no macro) keys its members by property.
        self.bare = not macro
        self.width = WIDTHS.get(macro, {})
        self.values = {}
        for name, value in (props or {}).items():
            self.set(name, value)

    def set(self, prop, value):
        key = prop if self.bare else \
            ("m" + prop if prop.startswith("ull") else
             "m" + re.sub(r"^(sz|dw|b|n|l|i)(?=[A-Z0-9])", "", prop))
        if isinstance(value, str):
            base = key[1:] if key.startswith("m") else key
            width = self.width.get(base, 100)
            text = value.encode()[:width - 1].decode("utf-8", "ignore")
            self.values[key] = int_prefix(value) if prop.startswith("ull") else text
        elif "bool" in value:
            self.values[key] = "1" if value["bool"] else "0"
        elif "ui4" in value:
            self.values[key] = str(value["ui4"] & 0xFFFFFFFF)
        elif "i4" in value:
            self.values[key] = str(value["i4"])

    def pairs(self, keys, suffix=""):
        return [(k + suffix, self.values.get(k, "")) for k in keys]


def int_prefix(text):
    match = re.match(r"\s*[-+]?\d+", text)
    return str(int(match.group(0))) if match else "0"


def child(container, name):
    for c in container.get("children", []):
        if c["name"] == name:
            return c
    return None


def children(container):
    return container.get("children", []) if container else []


def files(container):
    return [p for f in children(child(container, "Drivers"))
            for p in Record("KEST_DX_FILE", f["props"]).pairs(FILE)]


def device_tree(device):
    out = Record("KEST_DX_DEVICE", device["props"]).pairs(DEVICE)
    for c in children(device):
        if c["name"] != "Drivers":
            out += device_tree(c)
    return out + files(device)


def main():
    tree = json.load(open(HERE + "windows.json"))
    out = []
    out += Record("KEST_DX_SYSTEM", child(tree, "DxDiag_SystemInfo")["props"]).pairs(A)
    for i, dev in enumerate(children(child(tree, "DxDiag_SystemDevices"))):
        out += Record("KEST_DX_SYSTEM_DEVICE", dev["props"]).pairs(["mDescription", "mDeviceID"], "%02d" % i)
        out += files(dev)
    dx = child(tree, "DxDiag_DirectXFiles")
    out += Record("KEST_DX_DIRECTX_FILES", dx["props"]).pairs(["mDXFileNotesLocalized", "mDXFileNotesEnglish"])
    for f in children(dx):
        out += Record("KEST_DX_FILE", f["props"]).pairs(FILE)
    # Displays: the video controllers, the first one then read again from
    # the first diagnostic display with its capabilities.
    displays = []
    for c in tree["wmi"]["controllers"][:2]:
        r = Record("KEST_DX_DISPLAY")
        r.values.update({key: "0" for key in B_NUMBERS})
        r.set("szDescription", c["Description"])
        ram = c["AdapterRAM"]
        r.values["mDisplayMemoryEnglish"] = str((ram.get("ui4", ram.get("i4", 0))) & 0xFFFFFFFF)
        r.set("szDriverVersion", c["DriverVersion"])
        r.values["mWidth"] = str(c["CurrentHorizontalResolution"]["ui4"])
        r.values["mHeight"] = str(c["CurrentVerticalResolution"]["ui4"])
        displays.append((r, []))
    first = children(child(tree, "DxDiag_DisplayDevices"))[0]
    for name, value in first["props"].items():
        displays[0][0].set(name, value)
    caps = [Record("", c["props"]) for c in children(child(first, "DXVADeinterlaceCaps"))]
    displays[0] = (displays[0][0], caps)
    for i, (r, caps) in enumerate(displays):
        out += r.pairs(B, "%02d" % i)
        for k, cap in enumerate(caps):
            out += [(key + "%02d_%02d" % (i, k), cap.values.get(key, "")) for key in C]
    sound = child(tree, "DxDiag_DirectSound")
    for i, dev in enumerate(children(child(sound, "DxDiag_SoundDevices"))):
        out += Record("KEST_DX_SOUND_DEVICE", dev["props"]).pairs(D, "%02d" % i)
    for i, dev in enumerate(children(child(sound, "DxDiag_SoundCaptureDevices"))):
        out += Record("KEST_DX_SOUND_CAPTURE_DEVICE", dev["props"]).pairs(E, "%02d" % i)
    music = child(tree, "DxDiag_DirectMusic")
    out += Record("KEST_DX_MUSIC", music["props"]).pairs(F)
    for i, port in enumerate(children(child(music, "DxDiag_DirectMusicPorts"))):
        out += Record("KEST_DX_MUSIC_PORT", port["props"]).pairs(G, "%02d" % i)
    inp = child(tree, "DxDiag_DirectInput")
    out += Record("KEST_DX_INPUT", inp["props"]).pairs(
        ["mPollFlags", "mInputNotesLocalized", "mInputNotesEnglish", "mRegHelpText"])
    for section in ("DxDiag_DirectInputGameports", "DxDiag_DirectInputUSBRoot",
                    "DxDiag_DirectInputPS2Devices"):
        for dev in children(child(inp, section)):
            out += device_tree(dev)
    for i, dev in enumerate(children(child(inp, "DxDiag_DirectInputDevices"))):
        out += Record("KEST_DX_INPUT_DEVICE", dev["props"]).pairs(H, "%02d" % i)
    net = child(tree, "DxDiag_DirectPlay")
    out += Record("KEST_DX_NETWORK", net["props"]).pairs(I)
    for section, keys, macro in (("DxDiag_DirectPlaySPs", J, "KEST_DX_SERVICE_PROVIDER"),
                                 ("DxDiag_DirectPlayApps", K, "KEST_DX_NETWORK_APP"),
                                 ("DxDiag_DirectPlayVoiceCodecs", L, "KEST_DX_VOICE_CODEC"),
                                 ("DxDiag_DirectPlayAdapters", M, "KEST_DX_NETWORK_ADAPTER")):
        for i, r in enumerate(children(child(net, section))):
            out += Record(macro, r["props"]).pairs(keys, "%02d" % i)
    for i, f in enumerate(children(child(tree, "DxDiag_DirectShowFilters"))):
        out += Record("KEST_DX_FILTER", f["props"]).pairs(N, "%02d" % i)
    for i, disk in enumerate(children(child(tree, "DxDiag_LogicalDisks"))):
        out += Record("KEST_DX_LOGICAL_DISK", disk["props"]).pairs(O, "%02d" % i)
        out += files(disk)
    for key, value in out:
        sys.stdout.write("%s\t%s\n" % (key, value))


main()
