// The anchor editor's image cache: sample path → data URL, shared by the canvas
// and the strip. Each path is read once while the editor exists; a failed read
// is kept as '' so it is not asked again.
export class SampleImages {
  urls = $state<Record<string, string>>({});
  private readonly reading = new Set<string>();

  constructor(private readonly read: (path: string) => Promise<string>) {}

  async load(path: string): Promise<void> {
    if (path in this.urls || this.reading.has(path)) return;
    this.reading.add(path);
    try {
      this.urls[path] = await this.read(path);
    } catch (e) {
      console.error(`readImageDataUrl(${path}) failed:`, e);
      this.urls[path] = '';
    } finally {
      this.reading.delete(path);
    }
  }

  forget(path: string): void {
    delete this.urls[path];
  }
}
