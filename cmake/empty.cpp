// An empty translation unit for a subsystem library with no code yet.
