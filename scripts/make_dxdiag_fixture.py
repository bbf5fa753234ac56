# Writes services/tests/data/dxdiag/windows.json, the diagnostic reader's
# Windows-like fixture, from the record lists of services/DxDiagRecords.h.
# Run from the top of the repository: python3 scripts/make_dxdiag_fixture.py
import json, re
src = open('services/DxDiagRecords.h').read()
lists = {}
for m in re.finditer(r'#define (KEST_DX_\w+)\(X\)((?:.*\\\n)*.*)\n', src):
    body = m.group(2)
    lists[m.group(1)] = re.findall(r'X\((\w+), (\w+), (\d+)\)', body)

def prop(prefix, name):
    return name if prefix == 'clsid' else prefix + name

def value(prefix, name, n, tag):
    if prefix in ('sz', 'clsid'):
        return '%s %s' % (tag, name)
    if prefix in ('dw', 'i'):
        return {'ui4': (sum(map(ord, name)) % 1000) + 1}
    if prefix in ('l', 'n'):
        return {'i4': -((sum(map(ord, name)) % 100) + 1)}
    if prefix == 'b':
        return {'bool': -1}
    if prefix == 'ull':
        return '17179869184'

def props(listname, tag):
    return {prop(p, n): value(p, n, int(w), tag) for p, n, w in lists[listname]}

def node(name, p=None, children=None):
    d = {'name': name}
    if p: d['props'] = p
    if children: d['children'] = children
    return d

def files(tag, count):
    return [node('%s file %d' % (tag, i), props('KEST_DX_FILE', '%s file %d' % (tag, i))) for i in range(count)]

def device(tag, depth):
    kids = [node('Drivers', None, files(tag + ' driver', 1))]
    if depth > 0:
        kids.append(node('%s child' % tag, None, None))
        kids[-1] = device(tag + ' child', depth - 1)
    return node(tag, props('KEST_DX_DEVICE', tag), kids)

system = props('KEST_DX_SYSTEM', 'system')
for g in range(16):
    for w, suffix in enumerate(['0_31', '32_63', '64_95', '96_127']):
        system['ExtendedCPUFunctionBitmasks_0x800000%02x_bits%s' % (9 + g, suffix)] = {'ui4': g * 4 + w}

caps = [node('cap %d' % i, {'szD3DInputFormat': 'in %d' % i, 'szD3DOutputFormat': 'out %d' % i,
        'szGuid': 'guid %d' % i, 'szCaps': 'caps %d' % i, 'dwNumPreviousOutputFrames': {'ui4': i},
        'dwNumForwardRefSamples': {'ui4': i + 10}, 'dwNumBackwardRefSamples': {'ui4': i + 20}}) for i in range(3)]
displays = [node('display %d' % i, props('KEST_DX_DISPLAY', 'display %d' % i),
                 [node('DXVADeinterlaceCaps', None, caps)] if i == 0 else None) for i in range(2)]

root = [
    node('DxDiag_SystemInfo', system),
    node('DxDiag_DisplayDevices', None, displays),
    node('DxDiag_SystemDevices', None, [node('sysdev %d' % i, props('KEST_DX_SYSTEM_DEVICE', 'sysdev %d' % i),
         [node('Drivers', None, files('sysdev %d' % i, 2))]) for i in range(2)]),
    node('DxDiag_DirectXFiles', props('KEST_DX_DIRECTX_FILES', 'dxfiles'), files('dx', 3)),
    node('DxDiag_DirectSound', None, [
        node('DxDiag_SoundDevices', None, [node('sound %d' % i, props('KEST_DX_SOUND_DEVICE', 'sound %d' % i)) for i in range(2)]),
        node('DxDiag_SoundCaptureDevices', None, [node('capture 0', props('KEST_DX_SOUND_CAPTURE_DEVICE', 'capture 0'))])]),
    node('DxDiag_DirectMusic', props('KEST_DX_MUSIC', 'music'), [
        node('DxDiag_DirectMusicPorts', None, [node('port %d' % i, props('KEST_DX_MUSIC_PORT', 'port %d' % i)) for i in range(2)])]),
    node('DxDiag_DirectInput', props('KEST_DX_INPUT', 'input'), [
        node('DxDiag_DirectInputDevices', None, [node('joy 0', props('KEST_DX_INPUT_DEVICE', 'joy 0'))]),
        node('DxDiag_DirectInputGameports', None, [device('gameport', 0)]),
        node('DxDiag_DirectInputUSBRoot', None, [device('usb', 2)]),
        node('DxDiag_DirectInputPS2Devices', None, [device('ps2', 1)])]),
    node('DxDiag_DirectPlay', props('KEST_DX_NETWORK', 'play'), [
        node('DxDiag_DirectPlayApps', None, [node('app 0', props('KEST_DX_NETWORK_APP', 'app 0'))]),
        node('DxDiag_DirectPlaySPs', None, [node('sp 0', props('KEST_DX_SERVICE_PROVIDER', 'sp 0'))]),
        node('DxDiag_DirectPlayAdapters', None, [node('adapter 0', props('KEST_DX_NETWORK_ADAPTER', 'adapter 0'))]),
        node('DxDiag_DirectPlayVoiceCodecs', None, [node('codec 0', props('KEST_DX_VOICE_CODEC', 'codec 0'))])]),
    node('DxDiag_DirectShowFilters', None, [node('filter 0', props('KEST_DX_FILTER', 'filter 0'))]),
    node('DxDiag_LogicalDisks', None, [node('disk %d' % i, props('KEST_DX_LOGICAL_DISK', 'disk %d' % i),
         [node('Drivers', None, files('disk %d' % i, 1))]) for i in range(2)]),
]
wmi = {'controllers': [
    {'Description': 'Contoso Graphics 1000', 'AdapterRAM': {'ui4': 4294967295}, 'DriverVersion': '31.0.15.3623',
     'CurrentHorizontalResolution': {'ui4': 2560}, 'CurrentVerticalResolution': {'ui4': 1440}},
    {'Description': 'Contoso Basic Display', 'AdapterRAM': {'i4': 268435456}, 'DriverVersion': '10.0.1',
     'CurrentHorizontalResolution': {'ui4': 1024}, 'CurrentVerticalResolution': {'ui4': 768}}]}
json.dump({'children': root, 'wmi': wmi}, open('services/tests/data/dxdiag/windows.json', 'w'), indent=1)
print('ok', len(lists))
