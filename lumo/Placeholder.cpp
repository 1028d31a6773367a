// Empty until the subsystem lands; keeps the target buildable.
