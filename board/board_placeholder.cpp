// replaced by the device emulation
