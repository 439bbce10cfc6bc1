// The project documents hooks that the project header and the events call.

export function refreshProjectIndexStatus() {}

export async function syncIndexingState() {}

export function runIndexing(_options) {}

export function onIndexProgress(_event) {}

export function onIndexFinished(_event) {}
