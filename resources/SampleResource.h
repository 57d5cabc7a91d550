// Resource identifiers of the sample module, shared by its resource script
// and the code.
#pragma once

// Registry scripts, resource type "REGISTRY": one for each sample class.
#define IDR_QVXSAMPLEGAIN 101
#define IDR_QVXSAMPLEDELAY 102
#define IDR_QVXSAMPLEBLOCKDC 103
#define IDR_QVXSAMPLESTEREOTOMONO 104
#define IDR_QVXSAMPLECOPY 105
