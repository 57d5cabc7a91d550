// Resource identifiers of the module, shared by the resource script and the code.
#pragma once

// Registry scripts, resource type "REGISTRY".
#define IDR_QVXCONTAINERDMO 101
#define IDR_QVXCONTAINERDMOPROP 102

// The container's property page: the chain editor dialog, its controls and
// the page title.
#define IDD_QVXCONTAINERDMOPROP 103
#define IDS_TITLEQVXCONTAINERDMOPROP 1
#define IDC_APPEND 2
#define IDC_REMOVE_ALL 3
#define IDC_INSERT 4
#define IDC_REMOVE 5
#define IDC_CASCADED_DMOS 1000
#define IDC_AVAILABLE_DMOS 1001
#define IDC_AUDIO_EFFECT 1002
#define IDC_AUDIO_DECODER 1003
#define IDC_AUDIO_ENCODER 1004
#define IDC_AUDIO_CAPTURE_EFFECT 1005
#define IDC_VIDEO_EFFECT 1006
#define IDC_VIDEO_DECODER 1007
#define IDC_VIDEO_ENCODER 1008
