// Props of the child views as the shell passed them last, for the shell's tests.
export const captured: Record<string, Record<string, any>> = {};
export const mounts: Record<string, number> = {};
