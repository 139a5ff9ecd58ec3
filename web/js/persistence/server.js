// Page script; its behaviour arrives with its own change. It publishes nothing yet.
