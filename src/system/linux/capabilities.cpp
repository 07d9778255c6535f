/*
 * Reads the calling thread's capability sets through capget and tests one bit of the effective
 * set.
 */
#include "system/linux/capabilities.h"

#include <linux/capability.h>
#include <unistd.h>

#include "system/linux/system_calls.h"

bool HoldsCapability(int capability)
{
    if (capability < 0 || capability >= 64)
        return false;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (os.capget(&header, data) != 0)
        return false;
    // Capability 33 sits in the second word, bit 1.
    return (data[capability / 32].effective >> (capability % 32)) & 1u;
}
