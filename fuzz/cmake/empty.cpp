// An empty translation unit for a subsystem library with no code yet (the
// unit's own build takes it from cmake/ at the top; this build's top is fuzz/).
