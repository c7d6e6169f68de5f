// The front-end's command and event layer: every view reaches the application through here.
export { invoke, listen, invokeUntilEvent, assetUrl, previewBase, pictureCallFailure, CommandError } from './transport';
export type { AppEvent } from './transport';
export * from './commands';
export * from './events';
export * from './urls';
export * from './format';
export * from './capabilities';
export * from './types';
export { Icon, iconNames, type IconName } from './Icon';
