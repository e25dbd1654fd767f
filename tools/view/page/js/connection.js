// The stream from vortan view: one WebSocket, opened again a second after it closes.
const kRetryMs = 1000;

export class StreamConnection {
  // handlers: onOpen(), onClose(), onMessage(message) with the parsed JSON.
  constructor(handlers) {
    this.handlers = handlers;
    this.socket = null;
    this.open();
  }

  open() {
    const url = new URL('stream', window.location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new WebSocket(url);
    this.socket = socket;
    socket.onopen = () => this.handlers.onOpen();
    socket.onmessage = (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      this.handlers.onMessage(message);
    };
    socket.onclose = () => {
      this.socket = null;
      this.handlers.onClose();
      setTimeout(() => this.open(), kRetryMs);
    };
  }

  // Asks the server for its descriptions again.
  describe() {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) {
      this.socket.send(JSON.stringify({ type: 'describe' }));
    }
  }
}
