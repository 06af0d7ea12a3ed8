// A stand-in for the window shell in component tests: commands are answered
// from a table the test may change between calls; an unknown command is
// refused with the shell's own text.
import type { ShellObject } from '../bridge';

export type Handler = (args: any) => unknown;

export function stubBridge(
  handlers: () => Record<string, Handler>,
  seen: (cmd: string, args: Record<string, unknown> | undefined) => void,
  rest: Partial<Pick<ShellObject, 'listen' | 'shell'>> = {},
): void {
  window.__KORVANE__ = {
    invoke: async (cmd, args) => {
      seen(cmd, args);
      const h = handlers()[cmd];
      if (!h) throw `Command ${cmd} not found`;
      return h(args ?? {});
    },
    listen: () => () => {},
    shell: async () => null,
    ...rest,
  };
}
